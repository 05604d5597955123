// A long-lived libcanberra context as a desktop application would use it:
// the click is cached in the sound server once, then every line on stdin
// plays it by its event id (the server mixes its cached copy); "effect K"
// plays the K-th EFFECT.wav, cached the same way (the dense and game regimes).
//
// usage: canberra_peer FILE.wav [EFFECT.wav...]

#include <canberra.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kEventId = "sfxd-bench-click";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.wav\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    ca_context* context = nullptr;
    int rc = ca_context_create(&context);
    if (rc == CA_SUCCESS) rc = ca_context_set_driver(context, "pulse");
    if (rc == CA_SUCCESS) rc = ca_context_open(context);
    if (rc == CA_SUCCESS) {
        rc = ca_context_cache(context, CA_PROP_EVENT_ID, kEventId, CA_PROP_MEDIA_FILENAME, path,
                              CA_PROP_CANBERRA_CACHE_CONTROL, "permanent", nullptr);
    }
    std::vector<std::string> effect_ids;
    for (int i = 2; i < argc && rc == CA_SUCCESS; ++i) {
        effect_ids.push_back("sfxd-bench-fx-" + std::to_string(i - 2));
        rc = ca_context_cache(context, CA_PROP_EVENT_ID, effect_ids.back().c_str(), CA_PROP_MEDIA_FILENAME, argv[i],
                              CA_PROP_CANBERRA_CACHE_CONTROL, "permanent", nullptr);
    }
    if (rc != CA_SUCCESS) {
        std::fprintf(stderr, "error: libcanberra: %s\n", ca_strerror(rc));
        if (context != nullptr) ca_context_destroy(context);
        return 1;
    }
    std::fprintf(stderr, "ready: driver=pulse\n");

    char line[256];
    uint32_t play_id = 1;
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::strncmp(line, "effect ", 7) == 0) {
            const auto k = static_cast<size_t>(std::atoi(line + 7));
            if (k >= effect_ids.size()) continue;
            rc = ca_context_play(context, play_id++, CA_PROP_EVENT_ID, effect_ids[k].c_str(), CA_PROP_MEDIA_FILENAME,
                                 argv[2 + k], CA_PROP_CANBERRA_CACHE_CONTROL, "permanent", nullptr);
            if (rc != CA_SUCCESS) std::fprintf(stderr, "play-error: %s\n", ca_strerror(rc));
            continue;
        }
        rc = ca_context_play(context, play_id++, CA_PROP_EVENT_ID, kEventId, CA_PROP_MEDIA_FILENAME, path,
                             CA_PROP_CANBERRA_CACHE_CONTROL, "permanent", nullptr);
        if (rc != CA_SUCCESS) std::fprintf(stderr, "play-error: %s\n", ca_strerror(rc));
    }
    ca_context_destroy(context);
    return 0;
}
