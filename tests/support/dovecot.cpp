/*
 * dovecot.cpp - the Dovecot instance of dovecot.h.  The script
 * is run without a shell: its arguments are a folder, a user name and a
 * number, never the password.
 */
#include "support/dovecot.h"
#include "support/read_all.h"

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <unistd.h>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <vector>

// Drives a Dovecot instance through its script and reads back the server's log. LoadDovecotEnv
// fills a DovecotEnv from the process environment; the other functions hand its script to
// RunScript, which blocks until the script ends and turns exit code 0 into true. StartInstance
// feeds the variables file of a new instance through the same LoadEnvFrom, so both kinds of
// instance are described alike. Log queries skip the script and poll the log file under dir.
extern char** environ;

namespace mailtest {

namespace {

std::string Env(const char* name) {
    // getenv gives null for an unset variable, which a std::string cannot be built from; unset and
    // empty therefore look the same to callers.
    const char* v = getenv(name);
    return v ? v : "";
}

/* Runs the script with args and keeps its standard output in *out;
 * false when it could not run or failed. */
bool RunScript(const DovecotEnv& env, const std::vector<std::string>& args, std::string* out) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child performs these actions in the order added, so the write end is copied to
    // descriptor 1 before both pipe descriptors are closed.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    /* Only standard output keeps the pipe: a server the script starts
     * must not hold it open after the script is done. */
    posix_spawn_file_actions_addclose(&fa, pipefd[1]);
    std::vector<char*> argv;
    // posix_spawn wants char* but leaves the strings alone. The pointers borrow from env.script
    // and args, which outlive the call.
    argv.push_back(const_cast<char*>(env.script.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, env.script.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's own write end must go before the read below, or the pipe would never reach its
    // end.
    close(pipefd[1]);
    // Reading comes before waitpid: a script that filled the pipe would block, and waiting for it
    // first would hang both. It also runs after a failed spawn, so that the read end is closed
    // then too.
    std::string text = xmeltest::ReadAllAndClose(pipefd[0]);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = text;
    // A script ended by a signal counts as failed; *out has been set by then even so.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

/* The variables through get(name). */
template <typename Get>
bool LoadEnvFrom(Get get, DovecotEnv* env) {
    env->dir = get("XMEL_DOVECOT_DIR");
    env->script = get("XMEL_DOVECOT_SCRIPT");
    env->host = get("XMEL_DOVECOT_HOST");
    env->host6 = get("XMEL_DOVECOT_HOST6");
    env->plainHost = get("XMEL_DOVECOT_PLAINHOST");
    env->port = get("XMEL_DOVECOT_PORT");
    env->tlsPort = get("XMEL_DOVECOT_TLSPORT");
    env->imapPort = get("XMEL_DOVECOT_IMAPPORT");
    env->imapsPort = get("XMEL_DOVECOT_IMAPSPORT");
    env->user = get("XMEL_DOVECOT_USER");
    env->password = get("XMEL_DOVECOT_PASS");
    env->caFile = get("XMEL_DOVECOT_CAFILE");
    env->wrongNameHost = get("XMEL_DOVECOT_TLS_WRONGNAME");
    env->selfSignedHost = get("XMEL_DOVECOT_TLS_SELFSIGNED");
    env->expiredHost = get("XMEL_DOVECOT_TLS_EXPIRED");
    env->token = get("XMEL_DOVECOT_TOKEN");
    env->tokensFile = get("XMEL_DOVECOT_TOKENS");
    // Only these eight values decide the result. Others, such as imapPort or token, may be empty,
    // so a test that uses one checks it itself. The fields are filled in even when the result is
    // false.
    return !env->dir.empty() && !env->script.empty() && !env->host.empty() && !env->port.empty() &&
           !env->tlsPort.empty() && !env->user.empty() && !env->password.empty() && !env->caFile.empty();
}

bool LoadDovecotEnv(DovecotEnv* env) { return LoadEnvFrom(Env, env); }

bool MakeMailbox(const DovecotEnv& env, const std::string& user, int n) {
    // The script takes the user before the number here, but the number before the user for add and
    // seen.
    return RunScript(env, {"user", env.dir, user, std::to_string(n)}, nullptr);
}

bool AddMessages(const DovecotEnv& env, const std::string& user, int n) {
    return RunScript(env, {"add", env.dir, std::to_string(n), user}, nullptr);
}

bool MarkSeen(const DovecotEnv& env, const std::string& user, int n) {
    return RunScript(env, {"seen", env.dir, std::to_string(n), user}, nullptr);
}

bool Deliver(const DovecotEnv& env, const std::string& user) {
    return RunScript(env, {"deliver", env.dir, user}, nullptr);
}

bool StartInstance(const DovecotEnv& env, const std::string& dir, int n, DovecotEnv* out) {
    // env supplies only the script; the new instance lives in dir.
    if (!RunScript(env, {"start", dir, std::to_string(n)}, nullptr)) return false;
    /* Its variables, as the script wrote them: NAME='value' lines. */
    std::map<std::string, std::string> vars;
    std::ifstream in(dir + "/env");
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so NAME='a=b' gives the name NAME and, without its
        // quotes, the value a=b.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        // The size test matters for a value that is one lone quote: it is both front and back, and
        // size() - 2 would wrap around.
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        vars[line.substr(0, eq)] = value;
    }
    *out = DovecotEnv{};
    // A name the file lacks reads as empty, as with Env, so a missing required variable makes the
    // start fail.
    return LoadEnvFrom([&](const char* name) { return vars.count(name) ? vars[name] : std::string(); }, out);
}

bool RestartInstance(const DovecotEnv& env) { return RunScript(env, {"restart", env.dir}, nullptr); }

void StopInstance(const DovecotEnv& env) { RunScript(env, {"stop", env.dir}, nullptr); }

int Logins(const DovecotEnv& env, const std::string& user) {
    std::string out;
    // -1 means that the script failed; output that does not begin with a number counts as 0.
    if (!RunScript(env, {"logins", env.dir, user}, &out)) return -1;
    return atoi(out.c_str());
}

/* The log lines that hold every one of needles, waiting up to 5 s for
 * the n-th. */
static std::vector<std::string> LogLines(const DovecotEnv& env, const std::vector<std::string>& needles, size_t n) {
    std::vector<std::string> lines;
    // 250 rounds of 20 ms make the 5 s. Each round reads the log from its start into an emptied
    // list, so no line is counted twice, and a log that does not exist yet is simply tried again.
    for (int i = 0; i < 250; i++) {
        lines.clear();
        std::ifstream log(env.dir + "/log/dovecot.log");
        std::string line;
        while (std::getline(log, line)) {
            bool all = true;
            for (const std::string& needle : needles) all = all && line.find(needle) != std::string::npos;
            if (all) lines.push_back(line);
        }
        // With n = 0 one pass is enough. After the last round the shorter list is returned, so
        // callers must check its size.
        if (lines.size() >= n) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
}

std::vector<std::string> LoginLines(const DovecotEnv& env, const std::string& user, size_t n) {
    // The closing bracket makes the name match whole: a search for ann does not find anna.
    return LogLines(env, {"Login: user=<" + user + ">"}, n);
}

std::vector<std::string> LoggedOutLines(const DovecotEnv& env, const std::string& service, const std::string& user,
                                        size_t n) {
    return LogLines(env, {service + "(" + user + ")", "Disconnected: Logged out"}, n);
}

CHECKFIELDS DovecotFields(const DovecotEnv&, const std::string& server, const std::string& port,
                          const std::string& user, const std::string& password) {
    CHECKFIELDS pf{};
    // snprintf cuts a text that is too long for its field and still terminates it; the "%s" keeps
    // percent signs in a value from acting as a format.
    snprintf(pf.szServer, sizeof pf.szServer, "%s", server.c_str());
    snprintf(pf.szPort, sizeof pf.szPort, "%s", port.c_str());
    snprintf(pf.szUser, sizeof pf.szUser, "%s", user.c_str());
    snprintf(pf.szPassword, sizeof pf.szPassword, "%s", password.c_str());
    return pf;
}

}  // namespace mailtest
