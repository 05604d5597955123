// sfxd: plays sound effects by name on JSON commands read from stdin.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "daemon/args.hpp"
#include "daemon/daemon.hpp"
#include "output/audio_host.hpp"
#include "protocol/status_line.hpp"

#ifdef SFXD_TEST_HOOKS
#include <stdexcept>

#include "output/underrun_tally.hpp"
#endif

namespace {

// A standard descriptor that is not open is opened on /dev/null, so that no
// file the daemon opens later can take its number.
void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

#ifdef SFXD_TEST_HOOKS
// Test-hooks build only: once every stream has closed, the underruns their
// workers cleared, for the stress tests, and the starts that took queued
// frames back.
void report_underruns() {
    const std::string line = "underruns " + std::to_string(sfxd::output::closed_stream_underruns()) + "\ntakebacks " +
                             std::to_string(sfxd::output::closed_stream_takebacks()) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Test-hooks build only: with SFXD_TEST_THROW=bad_alloc (or any other text,
// thrown as a std::runtime_error of that text) the host throws when first
// asked for the default device, after the sounds are loaded, so that the
// tests see an exception escape run() with everything it holds.
class ThrowingHost : public sfxd::output::AudioHost {
public:
    ThrowingHost(std::unique_ptr<sfxd::output::AudioHost> real, std::string what)
        : real_(std::move(real)), what_(std::move(what)) {}
    std::optional<std::string> default_output_name() override {
        if (what_ == "bad_alloc") throw std::bad_alloc();
        throw std::runtime_error(what_);
    }
    sfxd::Result<std::unique_ptr<sfxd::output::OutputStream>> open_default_stream(
        sfxd::output::StreamErrorCallback on_error) override {
        return real_->open_default_stream(std::move(on_error));
    }

private:
    std::unique_ptr<sfxd::output::AudioHost> real_;
    std::string what_;
};

std::unique_ptr<sfxd::output::AudioHost> make_host() {
    auto host = sfxd::output::make_alsa_host();
    const char* what = std::getenv("SFXD_TEST_THROW");
    if (what == nullptr || *what == '\0') return host;
    return std::make_unique<ThrowingHost>(std::move(host), what);
}
#else
void report_underruns() {}
std::unique_ptr<sfxd::output::AudioHost> make_host() { return sfxd::output::make_alsa_host(); }
#endif

int serve(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr) {
        if (auto named = sfxd::daemon::check_program_name(argv[0]); !named) {
            sfxd::protocol::write_status_line(sfxd::protocol::StatusLine::Error, named.error());
            return EXIT_FAILURE;
        }
    }
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto host = make_host();
    auto result = sfxd::daemon::run(args, *host);
    report_underruns();
    if (!result) {
        sfxd::protocol::write_status_line(sfxd::protocol::StatusLine::Error, result.error());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    open_missing_standard_descriptors();
    // A write to a pipe without reader then fails with EPIPE instead of ending us.
    std::signal(SIGPIPE, SIG_IGN);
    // Made now: once memory has run out, the line for it must not need any.
    const std::string out_of_memory = sfxd::os_error_text(ENOMEM);

    // The last resort on the main thread: whatever escapes is one fatal line,
    // written after the unwinding has released what run() held. The handlers
    // allocate nothing.
    try {
        return serve(argc, argv);
    } catch (const std::bad_alloc&) {
        sfxd::protocol::write_status_line(sfxd::protocol::StatusLine::Error, out_of_memory);
    } catch (const std::exception& e) {
        sfxd::protocol::write_status_line(sfxd::protocol::StatusLine::Error, e.what());
    }
    return EXIT_FAILURE;
}
