// A program that loads the simulated reader library and drives it one command a line, so that
// tests see what a program sees: the scenario file, the log and frame files, standard error.
//   env <name> <value>   set an environment variable; unset <name> removes it
//   stderr <path>        standard error to the file
//   init | open | info | capture | close | term
// Each command answers one line: the result code, then what the call gave.
#include "platform/reader_sim/reader_api.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

uint32_t on_frame(const vo_reader_frame_data* d, void* param) {
    if (d->image) {
        ++*static_cast<unsigned*>(param);
    }
    return 0;
}

} // namespace

int main() {
    vo_reader_handle h = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::ostringstream out;
        if (cmd == "env") {
            std::string name, value;
            in >> name >> value;
            out << ::setenv(name.c_str(), value.c_str(), 1);
        } else if (cmd == "unset") {
            std::string name;
            in >> name;
            out << ::unsetenv(name.c_str());
        } else if (cmd == "stderr") {
            std::string path;
            in >> path;
            out << (std::freopen(path.c_str(), "w", stderr) ? 0 : 1);
        } else if (cmd == "init") {
            out << NBioAPI_Init(&h);
        } else if (cmd == "open") {
            out << NBioAPI_OpenDevice(h, VO_READER_DEVICE_AUTO);
        } else if (cmd == "info") {
            vo_reader_device_info info{};
            out << NBioAPI_GetDeviceInfo(h, VO_READER_DEVICE_AUTO, 0, &info) << ' '
                << info.image_width << ' ' << info.image_height;
        } else if (cmd == "capture") {
            unsigned frames = 0;
            vo_reader_window_option o{};
            o.length = sizeof o;
            o.window_style = VO_READER_WINDOW_STYLE_INVISIBLE;
            o.callback = on_frame;
            o.user_param = &frames;
            vo_reader_fir fir = 0;
            uint32_t rc = NBioAPI_Capture(h, VO_READER_PURPOSE_VERIFY, &fir, 10000, nullptr, &o);
            if (rc == 0) {
                NBioAPI_FreeFIRHandle(h, fir);
            }
            out << rc << ' ' << frames;
        } else if (cmd == "close") {
            out << NBioAPI_CloseDevice(h, NBioAPI_GetOpenedDeviceID(h));
        } else if (cmd == "term") {
            out << NBioAPI_Terminate(h);
        } else {
            out << "unknown";
        }
        std::cout << out.str() << std::endl;
    }
    return 0;
}
