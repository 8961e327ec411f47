// The INI document loader on any bytes: the narrow and the wide instance read
// the text (the first half, then the second merged into it), and what a
// document writes reads back into a document that writes the same text.
#include "sources/ini/Ini.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

template <class C> std::basic_string<C> saved(const Ini_File_T<C>& doc) {
    std::basic_ostringstream<C> out;
    doc.saveToStream(out);
    return out.str();
}

template <class C> void check(const std::basic_string<C>& text, size_t split) {
    Ini_File_T<C> doc;
    {
        std::basic_istringstream<C> first(text.substr(0, split));
        doc.loadFromStream(first);
        std::basic_istringstream<C> second(text.substr(split));
        doc.loadFromStream(second, true);
    }
    const std::basic_string<C> once = saved(doc);

    // Every section and key the document holds is found by its own name.
    for (const auto& section : doc.getSections()) {
        if (doc.getSection(section->getSectionName()) != section.get())
            std::abort();
        for (const auto& key : section->getKeys())
            if (section->getKey(key->getKeyName()) != key.get())
                std::abort();
    }

    Ini_File_T<C> again;
    std::basic_istringstream<C> in(once);
    again.loadFromStream(in);
    if (saved(again) != once)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t split = size == 0 ? 0 : data[0] % (size + 1);
    check<char>(text, split);
    std::wstring wide;
    wide.reserve(size);
    for (size_t i = 0; i < size; ++i)
        wide.push_back(static_cast<wchar_t>(data[i]));
    check<wchar_t>(wide, split);
    return 0;
}
