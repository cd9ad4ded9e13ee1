#include "front/run.h"

#include <array>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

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
    explicit Run(os::Host& host) : host_(host), console_(host), names_(host) { }

    int execute(int argc, const char* const* argv)
    {
        console_.probe_console();
        host_.take_over_breaks();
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
        host_.give_back_breaks();
        return exit_status;
    }

private:
    void steps(int argc, const char* const* argv)
    {
        // The names are taken from the command line before the first line is written, so that
        // standard output that is the font itself gets nothing at all. Whatever ends the split
        // (a failure, a break) takes effect after the banner, where the split stands.
        std::optional<RunEnd> split_end;
        const int max_args = 2;
        int arg_count = 0;
        std::optional<Args> split;
        try {
            split_names(argc, argv, split, max_args, arg_count);
            if (arg_count == max_args)
                refuse_output_onto_font(*split);
        } catch (const RunEnd& end) {
            if (report_elsewhere_)
                throw;
            split_end = end;
        }

        check_console_keys();
        console_.clear_screen();
        check_console_keys();
        console_.print_line(texts::banner);
        if (split_end)
            throw *split_end;
        const Args& args = *split;

        check_console_keys();
        if (arg_count != max_args) {
            console_.print_line(texts::usage);
            return;
        }

        check_console_keys();
        Argument source = args(1);
        Argument destination = args(2);
        // The same name twice: the mend goes into a temporary file that then takes its place.
        check_console_keys();
        bool same_file = test_same_name(source.stored, destination.stored);
        if (same_file)
            destination.typed = destination.stored = texts::temporary_name;

        check_console_keys();
        console_.print_text(texts::progress_start);
        check_console_keys();
        console_.print_text(source.stored);
        check_console_keys();
        console_.print_text(texts::progress_arrow);
        check_console_keys();
        console_.print_line(args(2).stored);

        mend_font_file(host_, names_, channels_, source.typed, destination.typed,
            same_file ? DestinationKind::temporary : DestinationKind::ordinary, args(2).typed);
        if (!same_file)
            return;
        Replacement replaced = replace_source_file(host_, names_, channels_, args(2).typed);
        if (replaced.delete_failed)
            console_.print_line(std::string(texts::cannot_delete) + args(2).stored);
        if (replaced.rename_failed)
            console_.print_line(std::string(texts::cannot_rename) + args(2).stored);
        // The font is mended under its name; the temporary file is a second name of it.
        if (replaced.temporary_left)
            console_.print_line(std::string(texts::cannot_delete) + std::string(texts::temporary_name));
    }

    void split_names(
        int argc, const char* const* argv, std::optional<Args>& args, int max_args, int& arg_count)
    {
        check_console_keys();
        try {
            args.emplace(max_args);
        } catch (const std::bad_alloc&) {
            raise_failure(Failure::out_of_memory, Step::working_storage);
        }
        check_console_keys();
        try {
            os::CommandLine line = host_.command_line(argc, argv);
            CommandTail tail = read_command_tail(line);
            split_command_tail(tail, *args, max_args, arg_count);
            if (holds_blank_argument(line, max_args) || holds_split_argument(tail, max_args))
                raise_failure(Failure::bad_file_name, Step::split_command_tail);
        } catch (const std::bad_alloc&) {
            raise_failure(Failure::out_of_string_space, Step::split_command_tail);
        }
    }

    // Standard output that is the source, or the font a same-name mend replaces (`>> a.fnt`),
    // would take the console's lines into it: it gets nothing, and the report goes to standard
    // error instead. Nothing is opened, and the names are looked up as typed: a name the host
    // cannot find is the opening's to report. A terminal or the null device is no font.
    void refuse_output_onto_font(const Args& args)
    {
        auto output = host_.examine_output();
        if (!output.ok() || output.value.kind == os::FileKind::device)
            return;
        auto is_output = [&](const std::string& name) {
            os::Result<os::FileInfo> named;
            try {
                named = host_.examine_name(name);
            } catch (const std::bad_alloc&) {
                raise_failure(Failure::out_of_string_space, Step::split_command_tail);
            }
            return named.ok() && host_.is_same_file(named.value, output.value);
        };
        bool same_name = test_same_name(args(1).stored, args(2).stored);
        if (is_output(args(1).typed) || (same_name && is_output(args(2).typed))) {
            report_elsewhere_ = true;
            raise_failure(Failure::file_already_open, same_name ? Step::open_destination : Step::open_source);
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
            static_cast<void>(host_.write_error_output(report.text()));  // the report cannot fail
        else
            console_.write_raw(report.text());
    }

    // Every way out comes here: close what is open, wait for a key after a failure or a
    // break, and give the one exit status.
    void end_run()
    {
        // Still held only when the run ends before its replacement: the mend is not whole.
        os::Handle unfinished = std::exchange(channels_.temporary_hold, os::no_handle);
        for (;;) {
            try {
                if (!close_next_channel(host_, channels_, Step::close_at_end))
                    break;
            } catch (const RunEnd& end) {
                take(end);
            }
        }
        if (unfinished != os::no_handle)
            discard_temporary_file(host_, channels_, unfinished);
        console_.flush();
        if (prompt_wanted_ && !termination_requested())
            console_.key_wait_prompt();
    }

    os::Host& host_;
    Console console_;
    NameResolver names_;
    Channels channels_;
    bool prompt_wanted_ = false;  // after a failure, or a break from the keyboard
    // Standard output is the font: the report goes to standard error, and nothing to the font.
    bool report_elsewhere_ = false;
};

}  // namespace

int run(int argc, const char* const* argv, os::Host& host)
{
    Run run(host);
    return run.execute(argc, argv);
}

}  // namespace charweld
