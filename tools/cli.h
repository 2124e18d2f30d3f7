// cli.h - the command line of the project's programs (dfsim, dflog, dftest,
// dfbench), read with CLI11 and answered the same way by all of them:
//
//   --help, -h     the help on standard output, exit status 0
//   wrong usage    "PROGRAM: what is wrong" and the usage line on standard
//                  error, exit status 2
//
// The help starts with the same usage line, then the description, the
// arguments, the options group by group and a closing note.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace dfcli {

class HelpFormatter : public CLI::Formatter {
public:
    explicit HelpFormatter(std::string usage) : usage_(std::move(usage)) {
        column_width(23);
        label("Positionals", "arguments");
    }

    std::string make_usage(const CLI::App *, std::string) const override { return usage_ + "\n"; }

    // An argument is shown by its name alone ("LOG"), an option with the
    // name of its value ("--baud N").
    std::string make_option_opts(const CLI::Option *opt) const override {
        return opt->get_positional() ? std::string() : CLI::Formatter::make_option_opts(opt);
    }

    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override {
        std::string out = make_usage(app, name) + make_description(app) + make_positionals(app) +
                          make_groups(app, mode);
        // one blank line between two groups
        for (size_t at; (at = out.find("\n\n\n")) != std::string::npos;) out.erase(at, 1);
        const std::string footer = make_footer(app);
        if (!footer.empty()) out += "\n" + footer;
        return out;
    }

private:
    std::string usage_;
};

class CommandLine {
public:
    // usage: the whole usage line ("usage: dfsim [options]"); description:
    // what the help says before the options (may be several lines).
    CommandLine(std::string program, std::string usage, const std::string &description)
        : app(description, program), program_(std::move(program)), usage_(std::move(usage)) {
        app.formatter(std::make_shared<HelpFormatter>(usage_));
        // an option given twice: the last one counts
        app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->group("options");
        app.set_help_flag();
    }

    // Adds -h/--help at this place of the options group (parse adds it last
    // when it is not there yet).
    void addHelp() {
        if (!app.get_help_ptr()) app.set_help_flag("-h,--help", "this text")->group("options");
    }

    // Reads the command line. -1: go on; otherwise the status to end with
    // (0 after the help, 2 after a wrong command line, both reported).
    int parse(int argc, char **argv) {
        addHelp();
        try {
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp &) {
            std::fputs(app.help().c_str(), stdout);
            return 0;
        } catch (const CLI::ParseError &e) {
            return wrong(e.what());
        }
        return -1;
    }

    // Reports a wrong command line: what is wrong, in one line, and the usage
    // line. Returns the status to end with, 2.
    int wrong(std::string what) const {
        for (char &c : what)
            if (c == '\n') c = ' ';
        std::fprintf(stderr, "%s: %s\n%s\n", program_.c_str(), what.c_str(), usage_.c_str());
        return 2;
    }

    CLI::App app;

private:
    std::string program_, usage_;
};

// A value check with its own message: ok(value) false gives
// "OPTION: 'VALUE' is not EXPECTED".
inline CLI::Validator valueCheck(std::function<bool(const std::string &)> ok, const std::string &expected) {
    return CLI::Validator(
        [ok, expected](std::string &value) {
            return ok(value) ? std::string() : "'" + value + "' is not " + expected;
        },
        "");
}

}  // namespace dfcli
