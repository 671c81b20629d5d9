/*
 * notify_bus.cpp - the private session bus and the notification server
 * (notify_bus.h).
 */
#include "support/notify_bus.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace xmeltest {

namespace {

/* The child gets SIGTERM when this process ends, whatever way it ends. */
pid_t Spawn(const std::vector<std::string>& args, int fdOut) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (fdOut >= 0) dup2(fdOut, 1);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(125);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    return pid;
}

void End(pid_t* pid) {
    if (*pid > 0) kill(*pid, SIGTERM), waitpid(*pid, nullptr, 0);
    *pid = -1;
}

}  // namespace

bool NotifyBus::StartBus(const std::string& dir) {
    dir_ = dir;
    std::string conf = dir + "/bus.conf";
    std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                           "</policy></busconfig>\n";
    int fds[2];
    if (pipe(fds) != 0) return false;
    bus_ = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"}, fds[1]);
    close(fds[1]);
    char buf[512];
    ssize_t n = bus_ > 0 ? read(fds[0], buf, sizeof buf - 1) : -1;
    close(fds[0]);
    if (n <= 0) return false;
    address_.assign(buf, static_cast<size_t>(n));
    address_.erase(address_.find_last_not_of("\n") + 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    return true;
}

bool NotifyBus::StartServer(const std::string& mode, bool held) {
    StopServer();
    log_ = dir_ + "/notify-" + mode + (held ? "-held" : "") + ".log";
    std::vector<std::string> args = {"/usr/bin/python3", XMEL_SOURCE_DIR "/tests/support/notify_server.py", log_, mode};
    if (held) args.push_back("held");
    server_ = Spawn(args, -1);
    return server_ > 0 && WaitLog("ready\n");
}

void NotifyBus::StopServer() { End(&server_); }

void NotifyBus::Stop() {
    StopServer();
    if (bus_ > 0) unsetenv("DBUS_SESSION_BUS_ADDRESS");
    End(&bus_);
}

bool NotifyBus::Click() { return server_ > 0 && kill(server_, SIGUSR1) == 0; }

std::string NotifyBus::LogText() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool NotifyBus::WaitLog(const std::string& text) const {
    for (int i = 0; i < 1000; i++) {
        if (LogText().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace xmeltest
