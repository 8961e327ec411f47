#include "sources/ini/Ini.h"

#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <istream>
#include <ostream>
#include <type_traits>
#include <vector>

namespace {

template <class C> C fold(C c) {
    return (c >= C('A') && c <= C('Z')) ? C(c - C('A') + C('a')) : c;
}

template <class C> std::basic_string<C> widen(const char* s) {
    std::basic_string<C> out;
    for (; *s; ++s)
        out += static_cast<C>(*s);
    return out;
}

// Takes the record at it out of the set that owns it and deletes it; false
// when it is the set's end.
template <class Set> bool eraseOwned(Set& set, typename Set::iterator it) {
    if (it == set.end())
        return false;
    auto* record = *it;
    set.erase(it);
    delete record;
    return true;
}

} // namespace

// ---- ordering -------------------------------------------------------------

template <class C> int Ini_Name_Less_T<C>::compare(const String& a, const String& b) {
    using U = std::make_unsigned_t<C>;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        U x = static_cast<U>(fold(a[i]));
        U y = static_cast<U>(fold(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

// ---- key ------------------------------------------------------------------

template <class C> bool Ini_Key_T<C>::setKeyName(const String& newName) {
    String n = newName;
    Ini_File_T<C>::trim(n, widen<C>(" \t"));
    auto& keys = section->keys;
    if (keys.find(n) != keys.end())
        return false;
    keys.erase(this);
    name = n;
    keys.insert(this);
    return true;
}

// ---- section --------------------------------------------------------------

template <class C>
typename Ini_Section_T<C>::KeySet::iterator Ini_Section_T<C>::findKey(const String& keyName) const {
    String n = keyName;
    Ini_File_T<C>::trim(n, widen<C>(" \t"));
    return keys.find(n);
}

template <class C> Ini_Key_T<C>* Ini_Section_T<C>::addKey(const String& keyName) {
    String n = keyName;
    Ini_File_T<C>::trim(n, widen<C>(" \t"));
    auto it = keys.find(n);
    if (it != keys.end())
        return *it;
    Key* k = new Key(this, n);
    keys.insert(k);
    return k;
}

template <class C> Ini_Key_T<C>* Ini_Section_T<C>::getKey(const String& keyName) const {
    auto it = findKey(keyName);
    return it == keys.end() ? nullptr : *it;
}

template <class C> bool Ini_Section_T<C>::setSectionName(const String& newName) {
    String n = newName;
    Ini_File_T<C>::trim(n, widen<C>(" \t"));
    auto& sections = file->sections;
    if (sections.find(n) != sections.end())
        return false;
    sections.erase(this);
    name = n;
    sections.insert(this);
    return true;
}

template <class C> std::basic_string<C> Ini_Section_T<C>::getKeyValue(const String& keyName) const {
    Key* k = getKey(keyName);
    return k ? k->value : String();
}

template <class C> void Ini_Section_T<C>::setKeyValue(const String& keyName, const String& value) {
    addKey(keyName)->value = value;
}

template <class C> bool Ini_Section_T<C>::removeKey(Key* key) {
    return key && eraseOwned(keys, keys.find(key->name));
}

template <class C> bool Ini_Section_T<C>::removeKeyByName(const String& keyName) {
    return eraseOwned(keys, findKey(keyName));
}

template <class C> void Ini_Section_T<C>::removeAllKeys() {
    for (Key* k : keys)
        delete k;
    keys.clear();
}

// ---- document -------------------------------------------------------------

template <class C> void Ini_File_T<C>::trimLeft(String& text, const String& chars) {
    auto pos = text.find_first_not_of(chars);
    if (pos == String::npos)
        text.clear();
    else
        text.erase(0, pos);
}

template <class C> void Ini_File_T<C>::trimRight(String& text, const String& chars) {
    auto pos = text.find_last_not_of(chars);
    if (pos == String::npos)
        text.clear();
    else
        text.erase(pos + 1);
}

template <class C> void Ini_File_T<C>::trim(String& text, const String& chars) {
    trimRight(text, chars);
    trimLeft(text, chars);
}

template <class C>
typename Ini_File_T<C>::SectionSet::iterator
Ini_File_T<C>::findSection(const String& sectionName) const {
    String n = sectionName;
    trim(n, widen<C>(" \t"));
    return sections.find(n);
}

template <class C> Ini_Section_T<C>* Ini_File_T<C>::addSection(const String& sectionName) {
    String n = sectionName;
    trim(n, widen<C>(" \t"));
    auto it = sections.find(n);
    if (it != sections.end())
        return *it;
    Section* s = new Section(this, n);
    sections.insert(s);
    return s;
}

template <class C> Ini_Section_T<C>* Ini_File_T<C>::getSection(const String& sectionName) const {
    auto it = findSection(sectionName);
    return it == sections.end() ? nullptr : *it;
}

template <class C>
std::basic_string<C> Ini_File_T<C>::getKeyValue(const String& sectionName,
                                                const String& keyName) const {
    Section* s = getSection(sectionName);
    return s ? s->getKeyValue(keyName) : String();
}

template <class C>
void Ini_File_T<C>::setKeyValue(const String& sectionName, const String& keyName,
                                const String& value) {
    addSection(sectionName)->setKeyValue(keyName, value);
}

template <class C> void Ini_File_T<C>::removeAllSections() {
    for (Section* s : sections)
        delete s;
    sections.clear();
}

template <class C> bool Ini_File_T<C>::removeSection(Section* section) {
    return section && eraseOwned(sections, sections.find(section->name));
}

template <class C> bool Ini_File_T<C>::removeSectionByName(const String& sectionName) {
    return eraseOwned(sections, findSection(sectionName));
}

template <class C> bool Ini_File_T<C>::renameSection(const String& oldName, const String& newName) {
    Section* s = getSection(oldName);
    return s ? s->setSectionName(newName) : false;
}

template <class C>
bool Ini_File_T<C>::renameKey(const String& sectionName, const String& oldKeyName,
                              const String& newKeyName) {
    Section* s = getSection(sectionName);
    if (!s)
        return false;
    Ini_Key_T<C>* k = s->getKey(oldKeyName);
    return k ? k->setKeyName(newKeyName) : false;
}

template <class C> void Ini_File_T<C>::loadFromStream(IStream& in, bool merge) {
    if (!merge)
        removeAllSections();
    const String blanks = widen<C>(" \t");
    const String line_ends = widen<C>("\n\r");
    const String all_blank = widen<C>(" \t\r\n");
    Section* current = nullptr;
    String line;
    while (std::getline(in, line, C('\n'))) {
        trimLeft(line, blanks);
        trimRight(line, line_ends);
        if (line.empty())
            continue;
        auto last = line.find_last_not_of(all_blank);
        if (line[0] == C('[') && last != String::npos && line[last] == C(']')) {
            String inner = line;
            trim(inner, blanks);
            inner = inner.size() >= 2 ? inner.substr(1, inner.size() - 2) : String();
            current = addSection(inner);
            continue;
        }
        if (line[0] == C(';'))
            continue;
        auto eq = line.find(C('='));
        if (eq == String::npos || eq == 0)
            continue;
        if (!current)
            continue; // keys before the first section
        current->addKey(line.substr(0, eq))->setValue(line.substr(eq + 1));
    }
}

template <class C> void Ini_File_T<C>::saveToStream(OStream& out) const {
    const String eol = widen<C>("\r\n");
    for (const Section* s : sections) {
        out << C('[') << s->name << C(']') << eol;
        for (const Ini_Key_T<C>* k : s->keys)
            out << k->name << C('=') << k->value << eol;
    }
}

template <class C> bool Ini_File_T<C>::loadFromFile(const std::string& path, bool merge) {
    // Opened close-on-exec, so a program started meanwhile never inherits it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    __gnu_cxx::stdio_filebuf<C> buf(fd, std::ios::in | std::ios::binary);
    std::basic_istream<C> in(&buf);
    loadFromStream(in, merge);
    return true; // the buffer closes the file
}

template <class C> bool Ini_File_T<C>::saveToFile(const std::string& path) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    __gnu_cxx::stdio_filebuf<C> buf(fd, std::ios::out | std::ios::binary);
    std::basic_ostream<C> out(&buf);
    saveToStream(out);
    out.flush();
    return true;
}

std::string toNarrowText(const std::wstring& text) {
    std::vector<char> buf(text.size() * MB_CUR_MAX + 1);
    size_t n = std::wcstombs(buf.data(), text.c_str(), buf.size());
    if (n == static_cast<size_t>(-1))
        return std::string();
    return std::string(buf.data(), n);
}

std::wstring toWideText(const std::string& text) {
    std::vector<wchar_t> buf(text.size() + 1);
    size_t n = std::mbstowcs(buf.data(), text.c_str(), buf.size());
    if (n == static_cast<size_t>(-1))
        return std::wstring();
    return std::wstring(buf.data(), n);
}

template struct Ini_Name_Less_T<char>;
template struct Ini_Name_Less_T<wchar_t>;
template class Ini_Key_T<char>;
template class Ini_Key_T<wchar_t>;
template class Ini_Section_T<char>;
template class Ini_Section_T<wchar_t>;
template class Ini_File_T<char>;
template class Ini_File_T<wchar_t>;
