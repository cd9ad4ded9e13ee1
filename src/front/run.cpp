#include "front/run.h"

#include <array>
#include <new>
#include <optional>
#include <string_view>

#include "base/break_request.h"
#include "base/failure.h"
#include "base/texts.h"
#include "front/command_tail.h"
#include "front/console.h"
#include "mend/canonical_name.h"
#include "mend/channel.h"
#include "mend/mend.h"
#include "mend/same_name.h"

namespace charweld {
namespace {

constexpr int exit_status = 255;

// The report is put together without allocating: it must come out when memory has run out.
class ReportLine {
public:
    void add(std::string_view text)
    {
        for (char byte : text)
            if (length_ < bytes_.size())
                bytes_[length_++] = byte;
    }
    void add_hex4(unsigned value)
    {
        static constexpr char digits[] = "0123456789ABCDEF";
        for (int shift = 12; shift >= 0; shift -= 4)
            add({&digits[(value >> shift) & 0xF], 1});
    }
    [[nodiscard]] std::string_view text() const { return {bytes_.data(), length_}; }

private:
    std::array<char, 128> bytes_{};
    std::size_t length_ = 0;
};

class Run {
public:
    explicit Run(os::Host host)
        : host_(host), console_(host.console), names_(host.files), in_place_(host.files)
    {
    }

    int execute(int argc, const char* const* argv)
    {
        console_.probe_console();
        host_.console.take_over_breaks();
        try {
            steps(argc, argv);
        } catch (const RunEnd& end) {
            take(end);
        } catch (const std::bad_alloc&) {
            take({RunEnd::Cause::failure, Failure::out_of_memory, Step::working_storage});
        } catch (...) {
            take({RunEnd::Cause::failure, Failure::internal_error, Step::unexpected});
        }
        end_run();
        host_.console.give_back_breaks();
        return exit_status;
    }

private:
    void steps(int argc, const char* const* argv)
    {
        // 1. The argument array is made, the command tail split and the names resolved, before
        // the first line, so that standard output that is the font itself gets nothing at all.
        // Whatever ends the split (a failure, a break) takes effect after the banner.
        std::optional<RunEnd> split_end = take_names_before_the_banner(argc, argv);

        // 2. The display is cleared, and the banner shown.
        check_console_keys();
        console_.clear_screen();
        check_console_keys();
        console_.print_line(texts::banner);
        if (split_end)
            throw *split_end;
        const Args& args = *args_;

        // 3. The usage line, for a count other than two.
        check_console_keys();
        if (arg_count_ != max_args) {
            console_.print_line(texts::usage);
            return;
        }

        // 4. The progress line, whose right side is the second name as stored (upper-cased),
        // never the temporary file's, where a same-name mend goes first.
        check_console_keys();
        console_.print_text(texts::progress_start);
        check_console_keys();
        console_.print_text(args(1).stored);
        check_console_keys();
        console_.print_text(texts::progress_arrow);
        check_console_keys();
        console_.print_line(args(2).stored);

        // 5. The mend: both files opened (a same-name mend's second file is the temporary one),
        // the prologue rewritten, the rest copied, both closed.
        check_console_keys();
        if (same_file_) {
            open_same_name(host_.files, channels_, in_place_, source_name_, second_name_,
                names_.resolve(texts::temporary_name));
        } else {
            open_source_channel(host_.files, channels_, source_name_);
            check_console_keys();
            open_destination_channel(host_.files, channels_, second_name_);
        }
        mend_font_file(channels_);
        // 6. A same-name mend takes the font's place; the end of the run follows (`end_run`).
        if (same_file_)
            tell(replace_source_file(host_.files, channels_, in_place_));
    }

    // The lines that tell a step of the replacement that failed or was not made.
    void tell(const Replacement& replaced)
    {
        const std::string& second = (*args_)(2).stored;
        if (replaced.delete_failed)
            console_.print_line(std::string(texts::cannot_delete) + second);
        if (replaced.rename_failed)
            console_.print_line(std::string(texts::cannot_rename) + second);
        if (replaced.temporary_left)
            console_.print_line(std::string(texts::cannot_delete) + std::string(texts::temporary_name));
    }

    // The split of the command line and the names resolved, each once; a failure or a break
    // that ends them is given back for the run to take after the banner, unless the report
    // may not go to standard output at all.
    std::optional<RunEnd> take_names_before_the_banner(int argc, const char* const* argv)
    {
        try {
            split_names(argc, argv);
            if (arg_count_ == max_args) {
                const Args& args = *args_;
                same_file_ = test_same_name(args(1).stored, args(2).stored);
                resolve(source_name_, args(1).typed);
                resolve(second_name_, args(2).typed);
                refuse_output_onto_font();
            }
        } catch (const RunEnd& end) {
            if (report_elsewhere_)
                throw;
            return end;
        }
        return std::nullopt;
    }

    void split_names(int argc, const char* const* argv)
    {
        check_console_keys();
        try {
            args_.emplace(max_args);
        } catch (const std::bad_alloc&) {
            raise_failure(Failure::out_of_memory, Step::working_storage);
        }
        check_console_keys();
        try {
            os::CommandLine line = host_.console.command_line(argc, argv);
            CommandTail tail = read_command_tail(line);
            split_command_tail(tail, *args_, max_args, arg_count_);
            if (holds_blank_argument(line, max_args) || holds_split_argument(tail, max_args))
                raise_failure(Failure::bad_file_name, Step::split_command_tail);
        } catch (const std::bad_alloc&) {
            raise_failure(Failure::out_of_string_space, Step::split_command_tail);
        }
    }

    void resolve(ResolvedName& into, const std::string& name)
    {
        try {
            into = names_.resolve(name);
        } catch (const std::bad_alloc&) {
            raise_failure(Failure::out_of_string_space, Step::split_command_tail);
        }
    }

    // Standard output that is the source, or the font a same-name mend replaces (`>> a.fnt`),
    // would take the console's lines into it: it gets nothing, and the report goes to standard
    // error instead. Nothing is opened; a name that cannot be resolved or found is the opening's
    // to report. A terminal or the null device is no font.
    void refuse_output_onto_font()
    {
        auto output = host_.files.stat_output();
        if (!output.ok() || output.value.kind == os::FileKind::device)
            return;
        auto is_output = [&](const ResolvedName& name) {
            if (!name.canonical)
                return false;
            auto named = host_.files.fstatat(os::no_handle, name.path, os::Look::through_links);
            return named.ok() && host_.files.is_same_file(named.value, output.value);
        };
        bool second_is_other = same_file_ && second_name_.path != source_name_.path;
        if (is_output(source_name_) || (second_is_other && is_output(second_name_))) {
            report_elsewhere_ = true;
            raise_failure(
                Failure::file_already_open, same_file_ ? Step::open_destination : Step::open_source);
        }
    }

    // Turns what ended the run into its output: the failure report, or "*Break*".
    void take(const RunEnd& end)
    {
        if (end.cause != RunEnd::Cause::failure) {
            console_.discard_type_ahead();
            console_.write_raw(texts::break_notice);
            prompt_wanted_ = end.cause == RunEnd::Cause::interrupt;
            return;
        }
        prompt_wanted_ = true;
        ReportLine report;
        for (std::string_view part :
            {texts::line_end, texts::failure_message(end.failure), texts::report_in, texts::report_line,
                texts::report_no_line, texts::report_module, texts::module_name, texts::report_address})
            report.add(part);
        report.add_hex4(location_segment);
        report.add(":");
        report.add_hex4(static_cast<unsigned>(end.step));
        report.add(texts::line_end);
        if (report_elsewhere_)
            static_cast<void>(host_.console.write_error_output(report.text()));  // the report cannot fail
        else
            console_.write_raw(report.text());
    }

    // Every way out comes here: close what is open, wait for a key after a failure or a
    // break, and give the one exit status.
    void end_run()
    {
        for (;;) {
            try {
                if (!close_next_channel(channels_, Step::close_at_end))
                    break;
            } catch (const RunEnd& end) {
                take(end);
            }
        }
        // Still the run's own only where the run ends before its replacement: the mend is not
        // whole.
        discard_temporary_file(host_.files, in_place_);
        console_.flush();
        if (prompt_wanted_ && !termination_requested())
            console_.key_wait_prompt();
    }

    static constexpr int max_args = 2;

    os::Host host_;
    Console console_;
    NameResolver names_;
    std::optional<Args> args_;
    int arg_count_ = 0;
    bool same_file_ = false;  // the same name twice: the font is mended in place
    ResolvedName source_name_;
    ResolvedName second_name_;
    Channels channels_;
    InPlace in_place_;
    bool prompt_wanted_ = false;  // after a failure, or a break from the keyboard
    // Standard output is the font: the report goes to standard error, and nothing to the font.
    bool report_elsewhere_ = false;
};

}  // namespace

int run(int argc, const char* const* argv, os::Host host)
{
    Run run(host);
    return run.execute(argc, argv);
}

}  // namespace charweld
