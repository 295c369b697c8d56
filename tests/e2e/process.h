#pragma once

// Runs the kestrune binary as a child process for tests of its command line
// and startup: arguments, working directory and environment in; exit status,
// standard output and standard error out.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when it had to be killed
    std::string out;
    std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts the binary; kills it after `limit` (services never exit by themselves).
inline ProcessResult run_kestrune(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                  std::vector<std::string> env = {},
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto out_path = cwd / ".stdout";
    const auto err_path = cwd / ".stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<std::string> argv_store{KESTRUNE_BINARY};
        argv_store.insert(argv_store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_store) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        env.push_back("HOME=" + cwd.string());
        env.push_back("NO_COLOR=1");
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        execve(KESTRUNE_BINARY, argv.data(), envp.data());
        _exit(127);
    }
    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

}  // namespace kestrune::test
