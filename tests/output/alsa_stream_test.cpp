// The ALSA output layer on a real audio path, in this process: ALSA's
// "default" routed to a private sound server with a null sink whose monitor
// is recorded and measured. Opening, the chosen configuration, every sample
// format the server's plugin takes, the fallback over the device hints, the
// open failure without a usable device, and the loss of the device.
//
// libasound and the PulseAudio client read ALSA_CONFIG_PATH and PULSE_SERVER
// whenever a PCM is opened, so each test sets them in this process (through
// ScopedEnv) before it opens anything, while no stream of an earlier test is
// left running.

#include "output/alsa_stream.hpp"
#include "common/named_thread.hpp"
#include "dsp/mixer.hpp"
#include "dsp/source.hpp"
#include "output/alsa_device.hpp"
#include "output/alsa_errors.hpp"
#include "output/alsa_open.hpp"
#include "output/alsa_worker.hpp"
#include "output/audio_host.hpp"
#include "support/alsa_config.hpp"
#include "support/audio_analysis.hpp"
#include "support/e2e_fixture.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sfxd::output {
namespace {

using namespace std::chrono_literals;
using test::AudioBuffer;
using test::PulseServer;

// Sets variables in this process and puts the old values back.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) set(name, value);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A sine on every channel, for `frames` frames.
class ToneSource final : public dsp::Source {
public:
    ToneSource(uint16_t channels, uint32_t rate, double frequency, float amplitude, size_t frames)
        : channels_(channels),
          rate_(rate),
          step_(2.0 * std::numbers::pi * frequency / rate),
          amplitude_(amplitude),
          left_(frames) {}
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    size_t read(float* out, size_t frames) override {
        const size_t n = std::min(frames, left_);
        for (size_t i = 0; i < n; ++i, ++position_) {
            const auto value = static_cast<float>(amplitude_ * std::sin(step_ * static_cast<double>(position_)));
            for (uint16_t c = 0; c < channels_; ++c) out[i * channels_ + c] = value;
        }
        left_ -= n;
        return n;
    }

private:
    uint16_t channels_;
    uint32_t rate_;
    double step_;
    float amplitude_;
    size_t left_;
    size_t position_ = 0;
};

// Error lines from a stream's worker, with the time each arrived.
class ErrorLog {
public:
    StreamErrorCallback callback() {
        return [this](std::string_view text) {
            const std::lock_guard lock(mutex_);
            lines_.emplace_back(std::string(text), std::chrono::steady_clock::now());
        };
    }
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    size_t size() const { return lines().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines_;
};

constexpr double kToneHz = 1000.0;
constexpr double kToneSeconds = 0.4;
constexpr float kToneAmplitude = 0.5f;  // -9.03 dB RMS
constexpr double kToneDb = -9.03;

// How strictly a played tone is checked. Gapless: not one hole in it. A
// shared machine under heavy load can make the server run dry for a few
// milliseconds; the tests about formats and devices check frequency, level
// and length only, read around such a hole, and leave gaps to the playback
// test.
enum class Holes { fail, tolerate };

// Checks one channel of the recorded tone.
void expect_tone_on(const AudioBuffer& played, int channel, double db_tolerance, Holes holes) {
    if (holes == Holes::fail) {
        test::expect_tone(
            played, channel,
            {.frequency = kToneHz, .seconds = kToneSeconds, .rms_db = kToneDb, .db_tolerance = db_tolerance});
        return;
    }
    SCOPED_TRACE("channel " + std::to_string(channel));
    const std::vector<float> x = played.channel(channel);
    const auto threshold = static_cast<float>(0.25 * kToneAmplitude);
    const test::ToneReading reading = test::read_tone(x, played.rate, threshold);
    double frequency = reading.frequency;
    double rms_db = reading.rms_db;
    if (!reading.dropouts.empty()) {
        std::printf("tolerated: %zu holes in the tone\n", reading.dropouts.size());
        // A hole breaks the tone's phase and lowers its level: read both on
        // the longest stretch without one, clear of its edges.
        test::Segment best{reading.segment.begin, reading.segment.begin};
        std::size_t from = reading.segment.begin;
        for (const test::Segment& hole : reading.dropouts) {
            if (hole.begin > from && hole.begin - from > best.length()) best = {from, hole.begin};
            from = std::max(from, hole.end);
        }
        if (reading.segment.end > from && reading.segment.end - from > best.length())
            best = {from, reading.segment.end};
        const auto edge = static_cast<std::size_t>(0.005 * played.rate);
        if (best.length() > 4 * edge) best = {best.begin + edge, best.end - edge};
        const std::span<const float> clean = std::span<const float>(x).subspan(best.begin, best.length());
        frequency = test::dominant_frequency(clean, played.rate);
        rms_db = test::rms_dbfs(clean);
    }
    EXPECT_NEAR(frequency, kToneHz, 2.0) << reading;
    EXPECT_NEAR(rms_db, kToneDb, db_tolerance) << reading;
    if (!reading.dropouts.empty() && reading.segment_count != 1u) {
        // A hole too long to tolerate also splits the tone and lengthens it:
        // a failure in release builds, only a note under the sanitizers,
        // whose slowed worker cannot always keep real time.
        std::ostringstream text;
        text << "the tone is split by a hole: " << reading;
        test::report_dropouts(text.str());
        return;
    }
    EXPECT_EQ(reading.segment_count, 1u) << reading;
    EXPECT_NEAR(reading.seconds, kToneSeconds, 0.03) << reading;
}

// Plays the tone through a sink on `mixer` while recording, and checks it
// arrived whole, at its frequency and level, on every channel.
void expect_tone_reaches_the_sink(const PulseServer& server, const std::shared_ptr<dsp::Mixer>& mixer,
                                  Holes holes = Holes::tolerate, double db_tolerance = 0.3) {
    test::TempDir dir("sfxd-alsa-rec");
    auto recording = test::start_recording(server, dir.file("out.wav"));
    ASSERT_TRUE(recording);
    const size_t mark = recording->frames_recorded();

    auto sink = dsp::Sink::create(mixer);
    ASSERT_TRUE(sink) << sink.error();
    sink->append(std::make_unique<ToneSource>(mixer->channels(), mixer->sample_rate(), kToneHz, kToneAmplitude,
                                              static_cast<size_t>(kToneSeconds * mixer->sample_rate())));
    EXPECT_TRUE(recording->wait_for_frames(mark + static_cast<size_t>((kToneSeconds + 0.4) * recording->rate()), 10s));
    const AudioBuffer audio = test::stop_recording(*recording);
    const AudioBuffer played = test::slice_frames(audio, mark, audio.frames());
    for (int channel = 0; channel < played.channels; ++channel) {
        expect_tone_on(played, channel, db_tolerance, holes);
    }
    EXPECT_EQ(sink->unfinished(), 0u);
}

class AlsaStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = PulseServer::start();
        if (started) {
            server_ = new PulseServer(std::move(started.value()));
        } else {
            start_error_ = new std::string(started.error());
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete start_error_;
        start_error_ = nullptr;
    }
    void SetUp() override {
        if (server_ == nullptr) GTEST_FAIL() << "no sound server: " << (start_error_ ? *start_error_ : "");
        env_.emplace(server_->client_env());
    }
    void TearDown() override { env_.reset(); }

    static PulseServer& server() { return *server_; }
    ScopedEnv& env() { return *env_; }

private:
    static PulseServer* server_;
    static std::string* start_error_;
    std::optional<ScopedEnv> env_;
};
PulseServer* AlsaStreamTest::server_ = nullptr;
std::string* AlsaStreamTest::start_error_ = nullptr;

TEST_F(AlsaStreamTest, DefaultDeviceOffersStereoFloatAt44100) {
    auto read = read_output_configs(kDefaultDeviceName);
    ASSERT_TRUE(read) << alsa_function_error(read.error());
    const std::vector<ConfigRange>& ranges = read.value();
    ASSERT_FALSE(ranges.empty());
    for (const ConfigRange& range : ranges) {
        EXPECT_GE(range.channels, 1);
        EXPECT_LE(range.channels, kMaxChannels);
        EXPECT_LE(range.min_rate, range.max_rate);
    }
    EXPECT_EQ(choose_default_config(ranges), (StreamConfig{2, SampleFormat::F32, 44100}));
}

TEST_F(AlsaStreamTest, HostOpensDefaultAndWhatTheMixerPlaysReachesTheSink) {
    auto host = make_alsa_host();
    EXPECT_EQ(host->default_output_name(), std::optional<std::string>("default"));
    ErrorLog errors;
    auto stream = host->open_default_stream(errors.callback());
    ASSERT_TRUE(stream) << stream.error();
    const std::shared_ptr<dsp::Mixer>& mixer = stream.value()->mixer();
    ASSERT_TRUE(mixer);
    EXPECT_EQ(mixer->channels(), 2);
    EXPECT_EQ(mixer->sample_rate(), 44100u);

    ASSERT_NO_FATAL_FAILURE(expect_tone_reaches_the_sink(server(), mixer, Holes::fail));
    // A second sound on the running stream plays as well.
    ASSERT_NO_FATAL_FAILURE(expect_tone_reaches_the_sink(server(), mixer, Holes::fail));
    stream.value().reset();
    EXPECT_EQ(errors.size(), 0u);
}

// A stream on the sound server's plugin opens more lanes on the same device
// and format while a loop plays: the loop keeps sleeping lanes at hand, a
// one-shot played over it takes one and reaches the sink whole, and the
// stream opens another for the sounds that follow.
TEST_F(AlsaStreamTest, LanesOpenAsSoundsOverlapAndAOneShotOverALoopTakesASleepingOne) {
    ErrorLog errors;
    auto stream = open_default_alsa_stream(errors.callback());
    ASSERT_TRUE(stream) << stream.error();
    AlsaOutputStream& out = *stream.value();
    EXPECT_EQ(out.lane_count(), 1u) << "a stream opens with one lane";
    const std::shared_ptr<dsp::Mixer> first = out.mixer();

    // The loop plays on the first lane (silence, so that only the one-shot is heard).
    const std::shared_ptr<dsp::Mixer> loop_mixer = out.mixer_for(SoundKind::loop);
    EXPECT_EQ(loop_mixer, first);
    auto busy = dsp::Sink::create(loop_mixer);
    ASSERT_TRUE(busy) << busy.error();
    busy->append(std::make_unique<ToneSource>(first->channels(), first->sample_rate(), 441.0, 0.0,
                                              static_cast<size_t>(5.0 * first->sample_rate())));
    ASSERT_TRUE(out.wait_for_opener(5s));
    ASSERT_EQ(out.lane_count(), 1 + kSpareLanes) << "no spare lanes on the sound server's plugin";
    const std::shared_ptr<dsp::Mixer> second = out.lane_mixer(1);
    EXPECT_EQ(second->channels(), first->channels());
    EXPECT_EQ(second->sample_rate(), first->sample_rate());

    // The new lanes sleep once their start-up silence went out; the first
    // lane's worker wakes for its sound (the append only signals it).
    auto spares_asleep = [&] {
        bool asleep = true;
        for (size_t lane = 1; lane < out.lane_count(); ++lane) asleep = asleep && out.lane_mixer(lane)->idle();
        return asleep;
    };
    for (int i = 0; i < 200 && (!spares_asleep() || first->idle()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(spares_asleep());
    ASSERT_FALSE(first->idle());
    const std::shared_ptr<dsp::Mixer> one_shot = out.mixer_for(SoundKind::one_shot);
    EXPECT_EQ(one_shot, second);
    ASSERT_NO_FATAL_FAILURE(expect_tone_reaches_the_sink(server(), one_shot, Holes::fail));
    EXPECT_EQ(busy->unfinished(), 1u);  // the first lane's sound goes on
    // One spare slept once the one-shot took the second lane: one more was
    // wanted, within the cap.
    ASSERT_TRUE(out.wait_for_opener(5s));
    EXPECT_EQ(out.lane_count(), std::min<size_t>(2 + kSpareLanes, kMaxLanes));
    stream.value().reset();
    EXPECT_EQ(errors.size(), 0u);
}

// The plugin's own client thread of each lane (made at the open, normal
// priority by itself) runs at the worker's priority; the stream's other
// threads of ours keep theirs. Threads are told apart by the names ours carry.
TEST_F(AlsaStreamTest, ThePluginsThreadsOfEachLaneRunAtTheWorkersPriority) {
    const std::vector<pid_t> before = ThreadCensus::threads();
    ErrorLog errors;
    auto stream = open_default_alsa_stream(errors.callback());
    ASSERT_TRUE(stream) << stream.error();
    AlsaOutputStream& out = *stream.value();
    auto busy = dsp::Sink::create(out.mixer_for(SoundKind::loop));
    ASSERT_TRUE(busy) << busy.error();
    busy->append(std::make_unique<ToneSource>(out.mixer()->channels(), out.mixer()->sample_rate(), 441.0, 0.0f, 44100));
    ASSERT_TRUE(out.wait_for_opener(5s));

    struct Seen {
        std::string name;
        int policy;
    };
    std::vector<Seen> fresh;
    for (const pid_t tid : ThreadCensus::threads()) {
        if (std::binary_search(before.begin(), before.end(), tid)) continue;
        std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::string name;
        std::getline(comm, name);
        fresh.push_back({name, sched_getscheduler(tid)});
    }
    auto ours = [](const Seen& seen) { return seen.name.starts_with("sfxd-"); };
    const auto worker = std::find_if(fresh.begin(), fresh.end(), [](const Seen& s) { return s.name == "sfxd-output"; });
    ASSERT_NE(worker, fresh.end());
    const size_t plugin_threads = static_cast<size_t>(std::count_if(fresh.begin(), fresh.end(), std::not_fn(ours)));
    EXPECT_GE(plugin_threads, out.lane_count()) << "the PulseAudio plugin makes a client thread per PCM";
    for (const Seen& seen : fresh) {
        SCOPED_TRACE(seen.name);
        if (seen.name == "sfxd-output" || !ours(seen)) {
            EXPECT_EQ(seen.policy, worker->policy);
        } else {
            EXPECT_EQ(seen.policy, SCHED_OTHER) << "only the plugin's threads are raised";
        }
    }
    stream.value().reset();
    EXPECT_EQ(errors.size(), 0u);
}

// A spare lane wakes with a whole buffer (and more) taken at once by the
// server's stream: it falls asleep, dropping what it queued, only once the
// sound before its silence was heard. Short effects are the ones at risk.
TEST_F(AlsaStreamTest, ShortSoundsOnASleepingSpareLanePlayWhole) {
    ErrorLog errors;
    auto stream = open_default_alsa_stream(errors.callback());
    ASSERT_TRUE(stream) << stream.error();
    AlsaOutputStream& out = *stream.value();
    const std::shared_ptr<dsp::Mixer> first = out.mixer();
    auto loop = dsp::Sink::create(out.mixer_for(SoundKind::loop));
    ASSERT_TRUE(loop) << loop.error();
    loop->append(std::make_unique<ToneSource>(first->channels(), first->sample_rate(), 441.0, 0.0,
                                              static_cast<size_t>(20.0 * first->sample_rate())));
    ASSERT_TRUE(out.wait_for_opener(5s));
    for (const double seconds : {0.03, 0.06, 0.12}) {
        SCOPED_TRACE(std::to_string(seconds) + " s");
        for (int i = 0; i < 300 && !out.lane_mixer(out.lane_count() - 1)->idle(); ++i)
            std::this_thread::sleep_for(10ms);
        const std::shared_ptr<dsp::Mixer> mixer = out.mixer_for(SoundKind::one_shot);
        ASSERT_NE(mixer, first);
        ASSERT_TRUE(mixer->idle());
        test::TempDir dir("sfxd-alsa-rec");
        auto recording = test::start_recording(server(), dir.file("out.wav"));
        ASSERT_TRUE(recording);
        const size_t mark = recording->frames_recorded();
        auto sink = dsp::Sink::create(mixer);
        ASSERT_TRUE(sink) << sink.error();
        sink->append(std::make_unique<ToneSource>(mixer->channels(), mixer->sample_rate(), kToneHz, kToneAmplitude,
                                                  static_cast<size_t>(seconds * mixer->sample_rate())));
        EXPECT_TRUE(recording->wait_for_frames(mark + static_cast<size_t>((seconds + 0.4) * recording->rate()), 10s));
        const AudioBuffer audio = test::stop_recording(*recording);
        const AudioBuffer played = test::slice_frames(audio, mark, audio.frames());
        const test::ToneReading reading =
            test::read_tone(played.channel(0), played.rate, static_cast<float>(0.25 * kToneAmplitude), 0.005);
        EXPECT_EQ(reading.segment_count, 1u) << reading;
        EXPECT_NEAR(reading.seconds, seconds, 0.005) << reading;
        // Asleep again once it was heard.
        for (int i = 0; i < 300 && !mixer->idle(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(mixer->idle());
    }
    EXPECT_EQ(out.underruns(), 0u);
    stream.value().reset();
    EXPECT_EQ(errors.size(), 0u);
}

// A game's effects over its music keep many lanes playing at once: behind the
// sound server's plugin the stream grows to the headroom's slots, one lane
// per overlapping effect, and the effects past the cap share the first lane.
TEST_F(AlsaStreamTest, OverlappingEffectsOverALoopOpenLanesUpToTheCap) {
    ErrorLog errors;
    auto stream = open_default_alsa_stream(errors.callback());
    ASSERT_TRUE(stream) << stream.error();
    AlsaOutputStream& out = *stream.value();
    const std::shared_ptr<dsp::Mixer> first = out.mixer();
    std::vector<dsp::Sink> sinks;
    sinks.reserve(lane_cap(true) + 3);
    // Silent tones that outlast the test: every lane given one keeps playing.
    auto play_on = [&](const std::shared_ptr<dsp::Mixer>& mixer) {
        auto sink = dsp::Sink::create(mixer);
        ASSERT_TRUE(sink) << sink.error();
        sink->append(std::make_unique<ToneSource>(mixer->channels(), mixer->sample_rate(), 441.0, 0.0,
                                                  static_cast<size_t>(20.0 * mixer->sample_rate())));
        sinks.push_back(std::move(sink.value()));
    };
    ASSERT_NO_FATAL_FAILURE(play_on(out.mixer_for(SoundKind::loop)));
    const size_t cap = lane_cap(true);
    for (size_t effect = 0; effect < cap + 2; ++effect) {
        ASSERT_TRUE(out.wait_for_opener(5s));
        // The lanes opened so far fall asleep once their start-up silence went out.
        auto sleeping = [&] {
            size_t asleep = 0;
            for (size_t lane = 0; lane < out.lane_count(); ++lane) asleep += out.lane_mixer(lane)->idle() ? 1 : 0;
            return asleep;
        };
        const size_t playing = 1 + std::min(effect, cap - 1);
        for (int i = 0; i < 300 && sleeping() + playing < out.lane_count(); ++i) std::this_thread::sleep_for(10ms);
        const std::shared_ptr<dsp::Mixer> mixer = out.mixer_for(SoundKind::one_shot);
        if (effect + 1 < cap) {
            EXPECT_NE(mixer, first) << "effect " << effect << " found no sleeping lane among " << out.lane_count();
        } else {
            EXPECT_EQ(mixer, first) << "effect " << effect << " past the cap";
        }
        ASSERT_NO_FATAL_FAILURE(play_on(mixer));
        // Until its worker wakes, the lane still reads as asleep.
        for (int i = 0; i < 300 && mixer->idle(); ++i) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(out.wait_for_opener(5s));
    EXPECT_EQ(out.lane_count(), cap);
    EXPECT_EQ(out.underruns(), 0u);
    sinks.clear();
    stream.value().reset();
    EXPECT_EQ(errors.size(), 0u);
}

// Behind the sound server's plugin a lane renews its server stream as it
// falls asleep: while it sleeps the server holds a paused (corked) stream
// with nothing queued, so that the next sound is the first thing it plays and
// its start waits on no round trip; each sound from sleep plays whole. The
// plugin is told apart from PipeWire's by name.
TEST_F(AlsaStreamTest, ASleepingLaneHoldsAnEmptyPausedServerStreamAndEachSoundFromSleepPlaysWhole) {
    {
        auto pulse = open_pcm(kDefaultDeviceName, SND_PCM_STREAM_PLAYBACK);
        ASSERT_TRUE(pulse) << alsa_function_error(pulse.error());
        EXPECT_TRUE(prepare_renews_server_stream(pulse.value().get()));
        EXPECT_FALSE(avail_min_sets_graph_latency(pulse.value().get()));
    }
    ErrorLog errors;
    auto stream = open_default_alsa_stream(errors.callback());
    ASSERT_TRUE(stream) << stream.error();
    AlsaOutputStream& out = *stream.value();
    const std::shared_ptr<dsp::Mixer> mixer = out.mixer();
    auto wait_asleep = [&] {
        for (int i = 0; i < 300 && !mixer->idle(); ++i) std::this_thread::sleep_for(10ms);
        return mixer->idle();
    };
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(wait_asleep()) << "round " << round;
        auto listed = server().pactl({"list", "sink-inputs"});
        ASSERT_TRUE(listed) << listed.error();
        const std::string& text = listed.value();
        EXPECT_NE(text.find("Corked: yes"), std::string::npos) << text;
        EXPECT_NE(text.find("Buffer Latency: 0 usec"), std::string::npos) << "the paused stream holds audio:\n" << text;
        ASSERT_NO_FATAL_FAILURE(expect_tone_reaches_the_sink(server(), mixer, Holes::fail)) << "round " << round;
    }
    EXPECT_EQ(out.underruns(), 0u);
    stream.value().reset();
    EXPECT_EQ(errors.size(), 0u);
}

TEST_F(AlsaStreamTest, StreamTakesTheGrantedBufferAndKeepsItFull) {
    ErrorLog errors;
    auto stream = open_default_alsa_stream(errors.callback());
    ASSERT_TRUE(stream) << stream.error();
    const AlsaOutputStream& s = *stream.value();
    EXPECT_EQ(s.device(), "default");
    EXPECT_EQ(s.config(), (StreamConfig{2, SampleFormat::F32, 44100}));
    const BufferRequest asked;
    EXPECT_EQ(s.period_frames(), asked.period_frames);
    EXPECT_EQ(s.buffer_frames(), asked.period_frames * asked.periods);
    std::printf("period %u frames, buffer %u frames at %u Hz\n", s.period_frames(), s.buffer_frames(), s.config().rate);
}

// Every format the PulseAudio plugin takes, with the conversion from the
// mixer's floats: a wrong scale, offset or byte order shows in the level.
TEST_F(AlsaStreamTest, EachSampleFormatPlaysTheToneAtItsLevel) {
    for (const SampleFormat format : {SampleFormat::U8, SampleFormat::S16, SampleFormat::S32, SampleFormat::F32}) {
        SCOPED_TRACE(std::string(sample_format_name(format)));
        ErrorLog errors;
        const StreamConfig config{2, format, 44100};
        auto stream = AlsaOutputStream::build(kDefaultDeviceName, config, std::make_shared<dsp::Mixer>(2, 44100),
                                              errors.callback());
        ASSERT_TRUE(stream) << stream.error();
        // 8 bits leave -48 dB of quantisation noise: a looser level there.
        ASSERT_NO_FATAL_FAILURE(expect_tone_reaches_the_sink(server(), stream.value()->mixer(), Holes::tolerate,
                                                             format == SampleFormat::U8 ? 0.5 : 0.3));
        std::printf("%s: %llu underruns\n", std::string(sample_format_name(format)).c_str(),
                    static_cast<unsigned long long>(stream.value()->underruns()));
        stream.value().reset();
        EXPECT_EQ(errors.size(), 0u);
    }
}

TEST_F(AlsaStreamTest, MonoStreamAndAnotherRateAlsoPlay) {
    ErrorLog errors;
    auto stream = AlsaOutputStream::build(kDefaultDeviceName, {1, SampleFormat::S16, 48000},
                                          std::make_shared<dsp::Mixer>(1, 48000), errors.callback());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_NO_FATAL_FAILURE(expect_tone_reaches_the_sink(server(), stream.value()->mixer()));
}

TEST_F(AlsaStreamTest, UnsupportedConfigurationFailsWithTheCallThatRefusedIt) {
    auto stream = AlsaOutputStream::build(kDefaultDeviceName, {2, SampleFormat::F64, 44100},
                                          std::make_shared<dsp::Mixer>(2, 44100), {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(),
              "A backend-specific error has occurred: ALSA function 'snd_pcm_hw_params_set_format' failed with error "
              "'Invalid argument (22)'");
}

// An old and a new output exist together for a moment during a switch.
TEST_F(AlsaStreamTest, TwoStreamsOnOneDeviceAndClosingOneLeavesTheOther) {
    ErrorLog errors;
    auto first = open_default_alsa_stream(errors.callback());
    ASSERT_TRUE(first) << first.error();
    auto second = open_default_alsa_stream(errors.callback());
    ASSERT_TRUE(second) << second.error();
    first.value().reset();
    ASSERT_NO_FATAL_FAILURE(expect_tone_reaches_the_sink(server(), second.value()->mixer()));
    EXPECT_EQ(errors.size(), 0u);
}

TEST_F(AlsaStreamTest, BrokenDefaultFallsBackToAHintedPcmThatPlays) {
    const test::AlsaConfigFile config(test::AlsaConfig::broken_default_with_pulse_fallback("sfxd_fallback"));
    env().set(config.env_entry().first, config.env_entry().second);

    ErrorLog errors;
    auto stream = open_default_alsa_stream(errors.callback());
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream.value()->device(), "sfxd_fallback");
    ASSERT_NO_FATAL_FAILURE(expect_tone_reaches_the_sink(server(), stream.value()->mixer()));
}

TEST_F(AlsaStreamTest, WithoutAUsableDeviceTheDefaultDevicesOwnErrorIsReported) {
    const test::AlsaConfigFile config(test::AlsaConfig::broken_default_only_null());
    env().set(config.env_entry().first, config.env_entry().second);

    auto host = make_alsa_host();
    auto stream = host->open_default_stream({});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), kDeviceNotAvailable);
}

// True for the texts a running stream may report.
bool is_stream_error_text(const std::string& text) {
    const std::string prefix(kBackendSpecificPrefix);
    if (text.rfind(prefix, 0) != 0) return false;
    const std::string description = text.substr(prefix.size());
    if (description == kPollErr || description == kPollSpurious) return true;
    if (description.rfind("unexpected number of frames written: expected ", 0) == 0) return true;
    return description.rfind("ALSA function '", 0) == 0 &&
           description.find("' failed with error '") != std::string::npos && description.back() == '\'';
}

// Runs `close` on another thread; a close that does not return in time fails
// the test and ends the process rather than hanging it.
void expect_close_returns(std::function<void()> close) {
    auto done = std::async(std::launch::async, std::move(close));
    if (done.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "closing the stream hangs";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

// A server of the test's own (the test stops or kills it), a stream on it and
// a tone playing for 300 ms.
class ToneOnItsOwnServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = PulseServer::start();
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(started.value()));
        env_.emplace(server_->client_env());
        auto opened = open_default_alsa_stream(errors.callback());
        ASSERT_TRUE(opened) << opened.error();
        stream = std::move(opened.value());
        auto made = dsp::Sink::create(stream->mixer());
        ASSERT_TRUE(made);
        sink.emplace(std::move(made.value()));
        sink->append(std::make_unique<ToneSource>(2, 44100, kToneHz, kToneAmplitude, 44100 * 30));
        std::this_thread::sleep_for(300ms);
    }

    PulseServer& server() { return *server_; }

    // Declared in the order of release's reverse: the stream and sink go
    // before the environment and the server.
    std::optional<PulseServer> server_;
    std::optional<ScopedEnv> env_;
    ErrorLog errors;
    std::unique_ptr<AlsaOutputStream> stream;
    std::optional<dsp::Sink> sink;
};
class AlsaStreamDeviceLossTest : public ToneOnItsOwnServer {};
class AlsaStreamHungServerTest : public ToneOnItsOwnServer {};

TEST_F(AlsaStreamDeviceLossTest, ErrorsAreReportedAtABoundedRateAndCloseReturns) {
    EXPECT_EQ(errors.size(), 0u);

    const auto killed = std::chrono::steady_clock::now();
    server().kill();
    std::this_thread::sleep_for(3s);
    const auto lines = errors.lines();
    ASSERT_FALSE(lines.empty()) << "no error line after the server went away";
    for (const auto& [text, at] : lines) EXPECT_TRUE(is_stream_error_text(text)) << text;
    // Back-off between repeated failures: two at once, then 10 ms doubling to
    // 1 s, which is at most about ten lines in three seconds.
    EXPECT_LE(lines.size(), 14u);
    EXPECT_EQ(stream->error_lines_dropped(), 0u);
    std::printf("first error line %.1f ms after the kill, %zu lines in 3 s; first: %s\n",
                std::chrono::duration<double, std::milli>(lines.front().second - killed).count(), lines.size(),
                lines.front().first.c_str());

    expect_close_returns([&] {
        sink.reset();
        stream.reset();
    });
}

// A sound server that hangs (stopped, not gone) makes snd_pcm_close wait for
// it. Closing the stream does not: the worker, which closes its device
// itself, is left behind at the close deadline and ends once the server goes
// on.
TEST_F(AlsaStreamHungServerTest, CloseReturnsAndTheWorkerLeftBehindEndsLater) {
    const std::weak_ptr<dsp::Mixer> mixer = stream->mixer();

    ::kill(server().pid(), SIGSTOP);
    std::this_thread::sleep_for(100ms);
    const auto closing = std::chrono::steady_clock::now();
    expect_close_returns([&] {
        sink.reset();
        stream.reset();
    });
    const double close_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing).count();
    std::printf("closed after %.0f ms with the server stopped\n", close_ms);
    // The worker still holds the mixer while its close waits for the server.
    EXPECT_FALSE(mixer.expired());
    ::kill(server().pid(), SIGCONT);
    for (int i = 0; i < 1000 && !mixer.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(mixer.expired()) << "the worker left behind never ended";
}

// A lane asked for while the sound server hangs opens on the stream's
// opener thread: the main thread is not held, the stream goes on with the
// lanes it has, and it still closes in time.
TEST_F(AlsaStreamHungServerTest, LanesAskedForWhileTheServerHangsNeverHoldTheMainThread) {
    ::kill(server().pid(), SIGSTOP);
    std::this_thread::sleep_for(100ms);
    const auto asking = std::chrono::steady_clock::now();
    const std::shared_ptr<dsp::Mixer> loop_mixer = stream->mixer_for(SoundKind::loop);
    const std::shared_ptr<dsp::Mixer> one_shot = stream->mixer_for(SoundKind::one_shot);
    const double asked_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asking).count();
    std::printf("two placements took %.2f ms with the server stopped\n", asked_ms);
    EXPECT_LT(asked_ms, 100.0) << "a placement waited for the device to open";
    EXPECT_EQ(loop_mixer, stream->mixer());
    EXPECT_EQ(one_shot, stream->mixer()) << "a sound waits behind the lane it has, not for one to open";
    EXPECT_FALSE(stream->wait_for_opener(200ms)) << "the opener cannot have opened a lane on a stopped server";
    expect_close_returns([&] {
        sink.reset();
        stream.reset();
    });
    ::kill(server().pid(), SIGCONT);
}

// Lanes the device refused (the server went away while the opener connected)
// are asked for again once the first lane has reopened the device on the
// server that came back.
TEST_F(AlsaStreamDeviceLossTest, RefusedLanesAreAskedForAgainOnceTheDeviceIsBack) {
    // Stopped, the server leaves the opener waiting in its connect; killed
    // then, it refuses it.
    ::kill(server().pid(), SIGSTOP);
    std::this_thread::sleep_for(50ms);
    (void)stream->mixer_for(SoundKind::loop);
    std::this_thread::sleep_for(200ms);
    server().kill();
    ASSERT_TRUE(stream->wait_for_opener(10s));
    ASSERT_EQ(stream->lane_count(), 1u) << "a lane opened on a server that was gone";

    auto restarted = server().restart();
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    // Placements go on as a host's would; the first lane reopens within its back-off.
    for (int i = 0; i < 50 && stream->lane_count() < 1 + kSpareLanes; ++i) {
        (void)stream->mixer_for(SoundKind::loop);
        (void)stream->wait_for_opener(2s);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(stream->lane_count(), 1 + kSpareLanes) << "the refused lanes were never asked for again";
    expect_close_returns([&] {
        sink.reset();
        stream.reset();
    });
}

TEST(AlsaStreamBackoffTest, NoneAfterOneFailureThenDoublingFrom10msTo1s) {
    const std::vector<int> expected{0, 0, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
    for (unsigned failures = 0; failures < expected.size(); ++failures) {
        EXPECT_EQ(AlsaWorker::backoff_ms(failures), expected[failures]) << failures;
    }
    EXPECT_EQ(AlsaWorker::backoff_ms(1000), 1000);
}

TEST(FallbackCandidatesTest, HintsWithoutNameAndNullAreSkippedInAlsasOrder) {
    const std::vector<std::optional<std::string>> hints{
        std::nullopt,         std::string("null"),    std::string("default"),         std::nullopt,
        std::string("pulse"), std::string("nullish"), std::string("hw:CARD=x,DEV=0"),
    };
    EXPECT_EQ(fallback_candidates(hints), (std::vector<std::string>{"default", "pulse", "nullish", "hw:CARD=x,DEV=0"}));
    EXPECT_TRUE(fallback_candidates({}).empty());
}

}  // namespace
}  // namespace sfxd::output
