/*
 * Runs the kestrune executable end to end through run_kestrune and checks its exit code, standard
 * output and standard error for each command-line case. Each test gets its own empty working
 * directory from the Cli fixture, which creates it in SetUp and deletes it in TearDown. Tests use
 * write to place configuration files there, then either pass them with -c or rely on the default
 * file lookup.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "process.h"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        // The name joins the process id with the current test's name, so concurrent runs and
        // different tests each get their own directory.
        dir_ = fs::temp_directory_path() /
               ("kestrune-cli-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left behind by an earlier run that ended before TearDown could remove
        // it.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The path is taken relative to dir_, so a name with a subdirectory works only once that
    // directory exists, as the default.yaml test arranges first.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

    fs::path dir_;
};

TEST_F(Cli, VersionHelpAndUsageErrors) {
    auto version = run_kestrune({"-V"}, dir_);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "kestrune 0.1.0\n");

    auto help = run_kestrune({"--help"}, dir_);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Local LLM preprocessor - guards the boundary between workspace and remote inference APIs"),
              std::string::npos);
    EXPECT_NE(help.out.find("--config"), std::string::npos);
    EXPECT_NE(help.out.find("--log-level"), std::string::npos);

    // Three usage errors: an unknown flag, --config with no value after it, and a stray positional
    // argument. Each must exit with 2, print nothing on stdout and explain itself on stderr.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--config"}, {"stray"}}) {
        auto usage = run_kestrune(args, dir_);
        EXPECT_EQ(usage.exit_code, 2) << args[0];
        EXPECT_TRUE(usage.out.empty()) << args[0];
        EXPECT_FALSE(usage.err.empty()) << args[0];
    }
}

TEST_F(Cli, MissingConfigurationEndsBeforeAnyLogLine) {
    auto result = run_kestrune({}, dir_);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // The message names the file that was looked for and points to config/default.yaml as the
    // template.
    EXPECT_EQ(result.err,
              "Error: NotFound(\"Configuration file not found: \\\"kestrune.yaml\\\". Create one from "
              "config/default.yaml\")\n");
}

TEST_F(Cli, ConfigurationFaultsNameTheFault) {
    // A jpeg_quality of 0 parses fine but falls outside the accepted 1 to 100, so validation is
    // what fails.
    write("invalid.yaml", "image_pipeline:\n  jpeg_quality: 0\n");
    auto invalid = run_kestrune({"-c", "invalid.yaml"}, dir_);
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_EQ(invalid.out, "");
    EXPECT_EQ(invalid.err, "Error: Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")\n");

    // The repeated bind key makes parsing itself fail. Only the start of the message is checked,
    // because rfind at position 0 is a starts-with test.
    write("broken.yaml", "server:\n  bind: a\n  bind: b\n");
    auto broken = run_kestrune({"-c", "broken.yaml"}, dir_);
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.err.rfind("Error: Parse(\"server: duplicate field `bind`", 0), 0u) << broken.err;
}

TEST_F(Cli, StartupFailuresOfTheService) {
    // A hostname is refused as a bind address, but only after the start line has been printed, so
    // unlike the configuration faults stdout is not empty.
    write("hostname.yaml", "server:\n  bind: localhost:8080\n");
    auto hostname = run_kestrune({"-c", "hostname.yaml"}, dir_);
    EXPECT_EQ(hostname.exit_code, 1);
    EXPECT_NE(hostname.err.find("Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))"),
              std::string::npos)
        << hostname.err;
    EXPECT_NE(hostname.out.find("Starting KESTRUNE v0.1.0"), std::string::npos);

    boost::asio::io_context io;
    // Port 0 lets the OS pick a free port. The open acceptor keeps that port taken while kestrune
    // tries to bind the same address.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    write("taken.yaml", "server:\n  bind: 127.0.0.1:" + std::to_string(taken.local_endpoint().port()) + "\n");
    // -l warn must override the level, so the info start line seen in the previous case must not
    // appear.
    auto in_use = run_kestrune({"-c", "taken.yaml", "-l", "warn"}, dir_);
    EXPECT_EQ(in_use.exit_code, 1);
    EXPECT_EQ(in_use.err.rfind("Error: Io(Os { code: 98, ", 0), 0u) << in_use.err;
    EXPECT_EQ(in_use.out, "");  // the command-line level wins: no info lines
}

TEST_F(Cli, StartLinesShowTheAskedPathAndTheListener) {
    fs::create_directories(dir_ / "config");
    write("config/default.yaml", "server:\n  bind: 127.0.0.1:0\n");
    // The duration bounds how long the process runs before it is stopped, and bind port 0 avoids
    // clashing with any real port.
    auto result = run_kestrune({}, dir_, {}, std::chrono::milliseconds(1500));
    EXPECT_EQ(result.exit_code, -1);  // still serving when stopped
    EXPECT_NE(result.out.find("INFO"), std::string::npos);
    EXPECT_NE(result.out.find("kestrune: Starting KESTRUNE v0.1.0"), std::string::npos) << result.out;
    // The line shows kestrune.yaml, the path that was asked for, even though only
    // config/default.yaml exists in dir_.
    EXPECT_NE(result.out.find("kestrune: Configuration loaded from: \"kestrune.yaml\""), std::string::npos);
    EXPECT_NE(result.out.find("kestrune::server: Starting KESTRUNE proxy server on 127.0.0.1:0"), std::string::npos);
    EXPECT_EQ(result.out.find("\x1b["), std::string::npos);  // NO_COLOR
}

}  // namespace
}  // namespace kestrune::test
