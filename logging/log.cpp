#include "logging/log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/log_internal.h"

namespace logging {

namespace {

// Output policy of a logger.
class log_policy_interface {
public:
    virtual void open_out_stream(const std::string& name) = 0;
    virtual void close_out_stream() = 0;
    virtual void write(const std::string& line) = 0;
    virtual ~log_policy_interface() = default;
};

std::atomic<const LOG_tstObserver*> observer{nullptr};
std::atomic<bool> discard{false};  // LOG_vSetDiscard
std::atomic<bool> outputLost{false};  // LOG_boOutputLost

const char* tag_for(int severity) {
    switch (severity) {
        case 2: return ": [DBG2   ]";
        case 3: return ": [DBG1   ]";
        case 4: return ": [INF    ]";
        case 5: return ": [WRN    ]";
        case 6: return ": [ERR    ]";
        case 7: return ": [       ]";
        default: return ": [DBG3   ]";
    }
}

// A log file that cannot be opened or written is reported on standard error at once (once per
// file); the run goes on, and the lines that cannot be written are lost.
void report_log_file_problem(const char* what, const std::string& name, int error) {
    std::fprintf(stderr, "kestrum_flasher: cannot %s the log file \"%s\": %s\n", what, name.c_str(),
                 error != 0 ? std::strerror(error) : "unknown error");
    std::fflush(stderr);
}

class stream_policy : public log_policy_interface {
public:
    void open_out_stream(const std::string& name) override {
        name_ = name;
        reported_ = false;
        if (name.empty()) {
            out_ = &std::cout;
        } else {
            errno = 0;
            auto* file = new std::ofstream(name, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
            out_ = file;
            if (!file->is_open()) {
                report_log_file_problem("open", name, errno);
                reported_ = true;
            }
        }
    }
    void close_out_stream() override {
        if (out_ != nullptr && out_ != &std::cout) delete out_;
        out_ = nullptr;
    }
    bool writes_stdout() const { return out_ == &std::cout; }
    void write(const std::string& line) override {
        if (out_ == nullptr) return;
        // A failure of an earlier writer of the stream (the help text on standard output) must
        // not hide this line's own.
        out_->clear();
        errno = 0;
        *out_ << line << '\n';
        out_->flush();
        if (!out_->fail()) return;
        const int error = errno;
        outputLost = true;
        if (!reported_) {
            if (out_ == &std::cout) {
                // A full or closed standard output: the run goes on, and says so at once.
                std::fprintf(stderr, "kestrum_flasher: cannot write the log to standard output: %s\n",
                             error != 0 ? std::strerror(error) : "unknown error");
                std::fflush(stderr);
            } else {
                report_log_file_problem("write", name_, error);
            }
        }
        reported_ = true;
        // Later lines are tried again (a full disk may get room).
        if (out_ == &std::cout || static_cast<std::ofstream*>(out_)->is_open()) out_->clear();
    }
    ~stream_policy() override { close_out_stream(); }

private:
    std::ostream* out_ = nullptr;
    std::string name_;
    bool reported_ = false;
};

template <typename Policy>
class logger;

template <typename Policy>
void logging_daemon(logger<Policy>* log);

template <typename Policy>
class logger {
public:
    logger(const std::string& name, int level) : level_(level) {
        policy_.open_out_stream(name);
        running_.test_and_set();
        daemon_ = std::thread(logging_daemon<Policy>, this);
    }
    ~logger() {
        running_.clear();
        if (daemon_.joinable()) daemon_.join();
        policy_.close_out_stream();
    }
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    void queue(std::string line) {
        // Dropped here, on the logging thread, rather than by the writer: the writer thread
        // would free the line on the other core.
        if (discard.load()) return;
        std::lock_guard<std::mutex> lock(queue_lock_);
        queue_.push_back(std::move(line));
    }
    // Writes the whole queue as one batch under the queue lock.
    void drain() {
        std::lock_guard<std::mutex> lock(queue_lock_);
        if (queue_.empty()) return;
        const LOG_tstObserver* obs = policy_.writes_stdout() ? observer.load() : nullptr;
        if (obs != nullptr && obs->beforeStdoutWrite != nullptr) obs->beforeStdoutWrite();
        for (const auto& line : queue_) policy_.write(line);
        queue_.clear();
        if (obs != nullptr && obs->afterStdoutWrite != nullptr) obs->afterStdoutWrite();
    }
    bool keep_running() { return running_.test_and_set(); }

    std::atomic<int> level_;
    bool closed_ = false;  // set by LOG_vClose: later lines are dropped

private:
    Policy policy_;
    std::mutex queue_lock_;
    std::vector<std::string> queue_;
    std::atomic_flag running_ = ATOMIC_FLAG_INIT;
    std::thread daemon_;
};

template <typename Policy>
void logging_daemon(logger<Policy>* log) {
    for (;;) {
        const bool run = log->keep_running();
        struct timespec req = {0, 10 * 1000 * 1000};
        struct timespec rem;
        while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
        log->drain();
        if (!run) break;
    }
}

using flasher_logger = logger<stream_policy>;

// The current logger and the lock that guards replacing it. Logging calls hold the
// lock only to reach the current logger; the writer thread never takes it.
std::mutex& inst_lock() {
    static std::mutex m;
    return m;
}

std::unique_ptr<flasher_logger>& log_inst() {
    static std::unique_ptr<flasher_logger> inst(new flasher_logger("", 3));
    return inst;
}

// Created during static initialisation so the writer runs before main.
struct initialiser {
    initialiser() {
        inst_lock();
        log_inst();
    }
} init_before_main;

// The current logger if a line of this severity is to be written, else null.
// Called with inst_lock held.
flasher_logger* accepting_logger(int severity) {
    flasher_logger* inst = log_inst().get();
    if (inst == nullptr || inst->closed_ || inst->level_ > severity) return nullptr;
    return inst;
}

void queue_line(int severity, const char* message) {
    std::lock_guard<std::mutex> guard(inst_lock());
    if (flasher_logger* inst = accepting_logger(severity)) inst->queue(make_header(severity) + message);
}

// Formats into 200 bytes (longer messages are cut to 199 characters); filtered lines are
// not formatted at all.
void vlog(int severity, const char* fmt, va_list ap) {
    std::lock_guard<std::mutex> guard(inst_lock());
    flasher_logger* inst = accepting_logger(severity);
    if (inst == nullptr) return;
    char buf[200];
    vsnprintf(buf, sizeof buf, fmt, ap);
    inst->queue(make_header(severity) + buf);
    if (severity == error) {
        const LOG_tstObserver* obs = observer.load();
        if (obs != nullptr && obs->onError != nullptr) obs->onError(buf);
    }
}

}  // namespace

std::string make_header(int severity) { return make_header(severity, std::time(nullptr)); }

std::string make_header(int severity, std::time_t when) {
    std::tm tmv;
    localtime_r(&when, &tmv);
    char timebuf[64];
    std::strftime(timebuf, sizeof timebuf, "%Y-%m-%d %X", &tmv);
    std::string header;
    // Room for the header and the longest message (199 characters) that callers append: one
    // allocation per line instead of one for each time the text outgrows its buffer.
    header.reserve(256);
    header += timebuf;
    header += ' ';
    header += tag_for(severity);
    header += " [KSTRMF] ";
    return header;
}

}  // namespace logging

#define KESTRUM_LOG_FN(name, sev)              \
    void name(const char* fmt, ...) {          \
        va_list ap;                            \
        va_start(ap, fmt);                     \
        logging::vlog(sev, fmt, ap);           \
        va_end(ap);                            \
    }

KESTRUM_LOG_FN(LOG_vError, logging::error)
KESTRUM_LOG_FN(LOG_vWarning, logging::warning)
KESTRUM_LOG_FN(LOG_vInfo, logging::info)
KESTRUM_LOG_FN(LOG_vDebug_1, logging::debug1)
KESTRUM_LOG_FN(LOG_vDebug_2, logging::debug2)
KESTRUM_LOG_FN(LOG_vDebug_3, logging::debug3)
KESTRUM_LOG_FN(LOG_vFile, logging::file)

void LOG_vFileText(const std::string& text) { logging::queue_line(logging::file, text.c_str()); }

void LOG_SetVerbosity(int level) {
    std::lock_guard<std::mutex> guard(logging::inst_lock());
    if (logging::log_inst()) logging::log_inst()->level_ = level < 6 ? level : 6;
}

int LOG_iGetVerbosity() {
    std::lock_guard<std::mutex> guard(logging::inst_lock());
    return logging::log_inst() ? logging::log_inst()->level_.load() : 3;
}

void LOG_SetFilename(const std::string& name) {
    std::unique_ptr<logging::flasher_logger> old;
    {
        std::lock_guard<std::mutex> guard(logging::inst_lock());
        auto& inst = logging::log_inst();
        const int level = inst ? inst->level_.load() : 3;
        old = std::move(inst);
        // Drain the old logger first so its lines stay ahead of the new logger's.
        if (old) old->drain();
        inst.reset(new logging::flasher_logger(name, level));
    }
    old.reset();
}

void LOG_vFlush() {
    std::lock_guard<std::mutex> guard(logging::inst_lock());
    if (logging::log_inst()) logging::log_inst()->drain();
}

void LOG_vClose() { LOG_vCloseWith(nullptr); }

void LOG_vCloseWith(const char* message) {
    std::lock_guard<std::mutex> guard(logging::inst_lock());
    if (message != nullptr) {
        if (logging::flasher_logger* inst = logging::accepting_logger(logging::info)) {
            inst->queue(logging::make_header(logging::info) + message);
        }
    }
    if (logging::log_inst()) {
        logging::log_inst()->drain();
        logging::log_inst()->closed_ = true;
    }
}

void LOG_vSetObserver(const LOG_tstObserver* obs) { logging::observer.store(obs); }

void LOG_vSetDiscard(bool discard) { logging::discard.store(discard); }

bool LOG_boOutputLost() { return logging::outputLost.load(); }
