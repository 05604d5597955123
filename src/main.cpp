// sfxd: plays sound effects by name on JSON commands read from stdin.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "output/audio_host.hpp"
#include "protocol/status_line.hpp"

#ifdef SFXD_TEST_HOOKS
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
// workers cleared, for the stress tests.
void report_underruns() {
    const std::string line = "underruns " + std::to_string(sfxd::output::closed_stream_underruns()) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}
#else
void report_underruns() {}
#endif

}  // namespace

int main(int argc, char** argv) {
    open_missing_standard_descriptors();
    // A write to a pipe without reader then fails with EPIPE instead of ending us.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto host = sfxd::output::make_alsa_host();
    auto result = sfxd::daemon::run(args, *host);
    report_underruns();
    if (!result) {
        sfxd::protocol::write_status_line(sfxd::protocol::StatusLine::Error, result.error());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
