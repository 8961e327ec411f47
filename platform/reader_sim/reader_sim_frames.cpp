// The simulated reader's frames: rendered or read from the scenario's images, delivered to
// the window option's callback during a capture.
#include "platform/reader_sim/reader_sim_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace vo_reader_sim_internal {

namespace {

std::atomic<uint64_t> g_frame_files{0};

void render_frame(const Scenario& sc, uint32_t index, std::vector<uint8_t>& px) {
    const uint32_t w = sc.width, h = sc.height;
    px.assign(static_cast<size_t>(w) * h, 255);
    if (sc.pgm) {
        const Image& im = (*sc.pgm)[index % sc.pgm->size()];
        for (uint32_t y = 0; y < std::min(h, im.h); ++y) {
            std::memcpy(&px[static_cast<size_t>(y) * w], &im.px[static_cast<size_t>(y) * im.w],
                        std::min(w, im.w));
        }
        return;
    }
    if (sc.finger.empty()) {
        // An empty platen: light grey with a little sensor noise.
        uint64_t seed = 0x5EED0000ull + index;
        for (size_t i = 0; i < px.size(); i += 8) {
            uint64_t r = splitmix64(seed);
            for (size_t k = 0; k < 8 && i + k < px.size(); ++k, r >>= 8) {
                px[i + k] = static_cast<uint8_t>(232 + (r & 7));
            }
        }
        return;
    }
    // A fingertip: ridges around a core, drifting and turning a little from frame to frame.
    const uint64_t fh = fnv1a64(sc.finger);
    const double shape = 0.6 + static_cast<double>(fh & 0xFF) / 512.0;
    const double cx = w * 0.5 + 4.0 * std::sin(index * 0.7);
    const double cy = h * 0.55 + 3.0 * std::cos(index * 0.5);
    const double phase = index * 0.9 + static_cast<double>((fh >> 8) & 0xFF) / 40.0;
    const double rx = w * 0.40, ry = h * 0.46;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            double dx = x - cx, dy = y - cy;
            double e = (dx * dx) / (rx * rx) + (dy * dy) / (ry * ry);
            if (e >= 1.0) {
                continue;
            }
            double r = std::sqrt(dx * dx + dy * dy * shape);
            double a = std::atan2(dy, dx);
            double v = std::sin(r * 0.62 + 1.4 * std::sin(a * 2.0 + phase * 0.3) + phase);
            double edge = e > 0.8 ? (1.0 - e) / 0.2 : 1.0;
            double g = 255.0 - edge * (110.0 + 100.0 * v);
            px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(g, 0.0, 255.0));
        }
    }
}

void write_frame_file(const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
    const char* dir = std::getenv("VO_READER_FRAMES");
    if (!dir || !*dir) {
        return;
    }
    char name[64];
    std::snprintf(name, sizeof name, "/frame_%06llu.pgm",
                  static_cast<unsigned long long>(g_frame_files.fetch_add(1)));
    std::string path = std::string(dir) + name;
    std::string tmp = path + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wbe")) {
        std::fprintf(f, "P5\n%u %u\n255\n", w, h);
        bool ok = std::fwrite(px.data(), 1, px.size(), f) == px.size();
        ok = std::fclose(f) == 0 && ok;
        if (ok) {
            std::rename(tmp.c_str(), path.c_str());
        } else {
            std::remove(tmp.c_str());
        }
    }
}

enum class Delivery { Done, TimedOut, Cancelled, NoThread };

// Delivers the scenario's frames to the option's callback from a thread of the library while
// the calling thread waits.
Delivery deliver_frames(const Scenario& sc, const vo_reader_window_option* opt, uint32_t timeout_ms,
                        uint32_t& delivered) {
    Delivery outcome = Delivery::Done;
    delivered = 0;
    auto body = [&] {
        auto start = Clock::now();
        std::vector<uint8_t> px;
        for (uint32_t i = 0; i < sc.frames; ++i) {
            if (sc.frame_ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(sc.frame_ms));
            }
            if (timeout_ms && Clock::now() - start > std::chrono::milliseconds(timeout_ms)) {
                outcome = Delivery::TimedOut;
                return;
            }
            render_frame(sc, i, px);
            write_frame_file(px, sc.width, sc.height);
            ++delivered;
            g_frames.fetch_add(1);
            if (opt && opt->callback) {
                vo_reader_frame_data d{};
                d.frame_index = i;
                d.image_quality = sc.finger.empty() ? 0 : 80;
                d.image = px.data();
                d.width = sc.width;
                d.height = sc.height;
                if (opt->callback(&d, opt->user_param) != 0) {
                    outcome = Delivery::Cancelled;
                    return;
                }
            }
        }
    };
    try {
        std::thread t(body);
        t.join();
    } catch (const std::system_error&) {
        return Delivery::NoThread;
    }
    return outcome;
}

} // namespace

// What Capture and Verify share once their own arguments are checked (bad/what: the window
// option's check): the device must be open, the scenario may fail the call, then the frames
// and the live finger. True with the state lock held again and *finger set; false when the
// call has finished with rc.
bool capture_live(Call& c, std::unique_lock<std::mutex>& lk, vo_reader_handle handle, uint32_t bad,
                  const std::string& what, bool open, const Scenario& sc,
                  const vo_reader_window_option* opt, uint32_t timeout_ms, std::string& finger,
                  uint32_t& rc) {
    if (bad) {
        rc = c.misuse(bad, what);
        return false;
    }
    if (!open) {
        rc = c.misuse(VO_READER_E_DEVICE_NOT_OPENED, "no device is open on this handle");
        return false;
    }
    if (c.injecting()) {
        rc = c.finish(c.injected());
        return false;
    }
    uint32_t frames = 0;
    Delivery d = deliver_frames(sc, opt, timeout_ms, frames);
    c.arg("frames", frames);
    if (d != Delivery::Done || sc.finger.empty()) {
        rc = c.finish(d == Delivery::NoThread    ? VO_READER_E_FUNCTION_FAIL
                      : d == Delivery::Cancelled ? VO_READER_E_USER_CANCEL
                                                 : VO_READER_E_CAPTURE_TIMEOUT);
        return false;
    }
    lk.lock();
    State& s = state();
    if (s.libs.count(handle) == 0 || s.device_owner != handle) {
        rc =
            c.misuse(lk, VO_READER_E_DEVICE_NOT_OPENED, "the device was closed during the capture");
        return false;
    }
    finger = sc.finger;
    return true;
}

} // namespace vo_reader_sim_internal
