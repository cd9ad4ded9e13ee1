// The command tail: the text after the program's name, and its split into words.
#pragma once

#include <string>
#include <vector>

#include "os/host.h"

namespace charweld {

// The tail as the splitting sees it: leading blanks skipped, ended by a carriage return.
// `stored` has a to z raised to A to Z; `typed` keeps each byte as typed; `origin` tells for
// each byte which argument (from 1) it came from, or 0 where the host keeps one line of text.
struct CommandTail {
    std::string stored;
    std::string typed;
    std::vector<int> origin;
};

CommandTail read_command_tail(const os::CommandLine& line);

// A word of the tail in both forms: files are opened by the typed name, while the console
// shows, and the same-name rule compares, the stored one.
struct Argument {
    std::string stored;
    std::string typed;
    int origin = 0;
};

// The words the run works on, indexed from 1 (args(1) the source, args(2) the destination) to
// its capacity; every element is empty when it is made.
class Args {
public:
    explicit Args(int capacity) : elements_(static_cast<std::size_t>(capacity)) { }
    Argument& operator()(int index) { return elements_.at(static_cast<std::size_t>(index - 1)); }
    const Argument& operator()(int index) const { return elements_.at(static_cast<std::size_t>(index - 1)); }

private:
    std::vector<Argument> elements_;
};

// Puts the first max_args words of the tail in args(1), args(2), ... and counts them in
// arg_count; a word is a run of bytes other than blank and tab. Further words are ignored.
void split_command_tail(const CommandTail& tail, Args& args, int max_args, int& arg_count);

// True when one of the first max_args words shares its argument with another word (a name with
// a blank inside), where the host hands the arguments over already split: acting on the
// pieces would touch files the user never named. Words after those are ignored, whatever
// their arguments.
bool holds_split_argument(const CommandTail& tail, int max_args);

// True when one of the first max_args arguments the host handed over is empty or holds only
// blanks and tabs (a script's empty variable): it gives no word, so a later argument would
// move into its place and a file the user named for something else be written.
bool holds_blank_argument(const os::CommandLine& line, int max_args);

}  // namespace charweld
