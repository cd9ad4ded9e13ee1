#include "front/run.h"

#include <array>
#include <new>
#include <string_view>
#include <utility>

#include "base/break_request.h"
#include "base/failure.h"
#include "base/texts.h"
#include "front/command_tail.h"
#include "front/console.h"
#include "mend/canonical_name.h"
#include "mend/channel.h"
#include "mend/in_place.h"
#include "mend/mend.h"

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
        check_console_keys();
        console_.clear_screen();
        check_console_keys();
        console_.print_line(texts::banner);

        check_console_keys();
        const int max_args = 2;
        check_console_keys();
        int arg_count = 0;
        check_console_keys();
        Args args(max_args);
        check_console_keys();
        CommandTail tail;
        try {
            tail = read_command_tail(host_.command_line(argc, argv));
            split_command_tail(tail, args, max_args, arg_count);
        } catch (const std::bad_alloc&) {
            raise_failure(Failure::out_of_string_space, Step::split_command_tail);
        }
        if (holds_split_argument(tail, max_args))
            raise_failure(Failure::bad_file_name, Step::split_command_tail);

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
};

}  // namespace

int run(int argc, const char* const* argv, os::Host& host)
{
    Run run(host);
    return run.execute(argc, argv);
}

}  // namespace charweld
