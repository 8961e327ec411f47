/*
 * Keeps an INI document in memory as sections that own keys, and reads and writes it as text, for
 * char and wchar_t alike. Sections and keys go through the same set operations, so both follow one
 * naming rule: blanks and tabs at the ends are dropped and ASCII case does not count. Loading adds
 * records by name, so a repeated header or key reaches the record already there. Keys and sections
 * point back to their owner, because a rename must go through the set that holds them. Raw
 * pointers handed out stay owned by the sets and dangle once the record is removed.
 */
#include "sources/ini/Ini.h"

#include "platform/file_io.h"

#include <cstdlib>
#include <istream>
#include <ostream>
#include <type_traits>
#include <vector>

namespace {

// Only A to Z are folded, without regard to the locale; accented letters that differ in case stay
// different names.
template <class C> C fold(C c) {
    return (c >= C('A') && c <= C('Z')) ? C(c - C('A') + C('a')) : c;
}

// Casts one char at a time with no decoding, so it suits only ASCII literals such as the blank and
// line-end sets used here.
template <class C> std::basic_string<C> widen(const char* s) {
    std::basic_string<C> out;
    for (; *s; ++s)
        out += static_cast<C>(*s);
    return out;
}

} // namespace

// The operations that sections of a document and keys of a section share: a
// set of owned records, each unique by its trimmed name without regard to case.
template <class C> struct Ini_Named_Set_T {
    using String = std::basic_string<C>;

    static String trimmed(const String& name) {
        String n = name;
        Ini_File_T<C>::trim(n, widen<C>(" \t"));
        return n;
    }

    template <class Set> static auto find(const Set& set, const String& name) {
        return set.find(trimmed(name));
    }

    template <class Set> static auto* get(const Set& set, const String& name) {
        auto it = find(set, name);
        return it == set.end() ? nullptr : it->get();
    }

    // The record of that name, or a new one that make builds from the trimmed name.
    template <class Set, class Make> static auto* add(Set& set, const String& name, Make make) {
        // The same trimmed text serves for the lookup and for the new record, so the stored name
        // is the one later lookups compare with.
        const String n = trimmed(name);
        auto it = set.find(n);
        if (it == set.end())
            it = set.insert(make(n)).first;
        return it->get();
    }

    // Renames the record unless the set holds the new name (in any case).
    template <class Set, class Record>
    static bool rename(Set& set, Record* record, const String& newName) {
        // A change of case alone, such as "Port" to "PORT", finds the record itself and is refused
        // like any other taken name.
        const String n = trimmed(newName);
        if (set.find(n) != set.end())
            return false;
        // The node is taken out under the old name before the name changes, since changing it
        // inside the set would break the set's order. The record itself does not move, so pointers
        // to it stay valid.
        auto node = set.extract(set.find(record->name));
        node.value()->name = n;
        set.insert(std::move(node));
        return true;
    }

    // Removes (and so deletes) the record at it; false when it is the set's end.
    template <class Set> static bool erase(Set& set, typename Set::const_iterator it) {
        if (it == set.end())
            return false;
        set.erase(it);
        return true;
    }
};

// ---- ordering -------------------------------------------------------------

template <class C> int Ini_Name_Less_T<C>::compare(const String& a, const String& b) {
    using U = std::make_unsigned_t<C>;
    // Compares the common length first; if that is equal, the shorter name comes first. "Ab"
    // against "abc" matches over two characters and gives -1.
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so characters above 127 sort after ASCII even where char is
        // signed.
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
    return Ini_Named_Set_T<C>::rename(section->keys, this, newName);
}

// ---- section --------------------------------------------------------------

template <class C>
typename Ini_Section_T<C>::KeySet::iterator Ini_Section_T<C>::findKey(const String& keyName) const {
    return Ini_Named_Set_T<C>::find(keys, keyName);
}

template <class C> Ini_Key_T<C>* Ini_Section_T<C>::addKey(const String& keyName) {
    return Ini_Named_Set_T<C>::add(
        keys, keyName, [this](const String& n) { return std::unique_ptr<Key>(new Key(this, n)); });
}

template <class C> Ini_Key_T<C>* Ini_Section_T<C>::getKey(const String& keyName) const {
    return Ini_Named_Set_T<C>::get(keys, keyName);
}

template <class C> bool Ini_Section_T<C>::setSectionName(const String& newName) {
    return Ini_Named_Set_T<C>::rename(file->sections, this, newName);
}

template <class C> std::basic_string<C> Ini_Section_T<C>::getKeyValue(const String& keyName) const {
    // A missing key and a key with an empty value both give an empty string; getKey tells them
    // apart.
    Key* k = getKey(keyName);
    return k ? k->value : String();
}

template <class C> void Ini_Section_T<C>::setKeyValue(const String& keyName, const String& value) {
    addKey(keyName)->value = value;
}

template <class C> bool Ini_Section_T<C>::removeKey(Key* key) {
    // The record is looked up by the key's name, not by its address. After true, the pointer
    // passed in is dangling.
    return key && Ini_Named_Set_T<C>::erase(keys, keys.find(key->name));
}

template <class C> bool Ini_Section_T<C>::removeKeyByName(const String& keyName) {
    return Ini_Named_Set_T<C>::erase(keys, findKey(keyName));
}

template <class C> void Ini_Section_T<C>::removeAllKeys() {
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
    return Ini_Named_Set_T<C>::find(sections, sectionName);
}

template <class C> Ini_Section_T<C>* Ini_File_T<C>::addSection(const String& sectionName) {
    return Ini_Named_Set_T<C>::add(sections, sectionName, [this](const String& n) {
        return std::unique_ptr<Section>(new Section(this, n));
    });
}

template <class C> Ini_Section_T<C>* Ini_File_T<C>::getSection(const String& sectionName) const {
    return Ini_Named_Set_T<C>::get(sections, sectionName);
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
    // Creates the section and the key when they do not exist yet.
    addSection(sectionName)->setKeyValue(keyName, value);
}

template <class C> void Ini_File_T<C>::removeAllSections() {
    sections.clear();
}

template <class C> bool Ini_File_T<C>::removeSection(Section* section) {
    return section && Ini_Named_Set_T<C>::erase(sections, sections.find(section->name));
}

template <class C> bool Ini_File_T<C>::removeSectionByName(const String& sectionName) {
    return Ini_Named_Set_T<C>::erase(sections, findSection(sectionName));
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
    // With merge the present sections stay, and lines that name an existing key set its value
    // anew.
    if (!merge)
        removeAllSections();
    const String blanks = widen<C>(" \t");
    const String line_ends = widen<C>("\n\r");
    const String all_blank = widen<C>(" \t\r\n");
    Section* current = nullptr;
    String line;
    // Cleared on merging loads too, so the line numbers, counted from 1, belong to the latest load
    // only.
    ignored.clear();
    size_t number = 0;
    while (std::getline(in, line, C('\n'))) {
        ++number;
        trimLeft(line, blanks);
        // Only line ends go on the right, which removes the CR of a CRLF file but keeps blanks
        // that end a value.
        trimRight(line, line_ends);
        if (line.empty())
            continue;
        auto last = line.find_last_not_of(all_blank);
        // Tested before the search for '=', so "[x]=[y]" is a header while "[x]=y" is a key. The
        // npos check covers a line made of nothing but blanks and line ends.
        if (line[0] == C('[') && last != String::npos && line[last] == C(']')) {
            String inner = line;
            trim(inner, blanks);
            // Cuts off the brackets: "[ Net ]" leaves " Net ", which addSection trims to "Net".
            inner = inner.size() >= 2 ? inner.substr(1, inner.size() - 2) : String();
            current = addSection(inner);
            continue;
        }
        // Comments and empty lines are not recorded as ignored, and as they are not stored, a
        // later save does not write them.
        if (line[0] == C(';'))
            continue;
        auto eq = line.find(C('='));
        if (eq == String::npos || eq == 0 || !current) {
            // Nothing to keep: not a key, or a key before the first section.
            ignored.push_back(number);
            continue;
        }
        // The first '=' splits the line: "url=a=b" gives the key "url" and the text "a=b". Blanks
        // before the '=' are trimmed by addKey.
        current->addKey(line.substr(0, eq))->setValue(line.substr(eq + 1));
    }
}

template <class C> void Ini_File_T<C>::saveToStream(OStream& out) const {
    const String eol = widen<C>("\r\n");
    // Records are written in the order of the sets, not in that of a loaded file, and values go
    // out without quoting or escaping.
    for (const auto& s : sections) {
        out << C('[') << s->name << C(']') << eol;
        for (const auto& k : s->keys)
            out << k->name << C('=') << k->value << eol;
    }
}

template <class C> bool Ini_File_T<C>::loadFromFile(const std::string& path, bool merge) {
    // Opened before anything is cleared, so when this fails the document keeps its contents even
    // without merge.
    auto buffer = platform::open_file_buffer<C>(path, platform::FileMode::Read);
    if (!buffer)
        return false;
    // The stream only borrows the buffer, which must outlive it; the order of declaration ensures
    // that.
    std::basic_istream<C> in(buffer.get());
    loadFromStream(in, merge);
    return true;
}

template <class C> bool Ini_File_T<C>::saveToFile(const std::string& path) const {
    auto buffer = platform::open_file_buffer<C>(path, platform::FileMode::Write);
    if (!buffer)
        return false;
    std::basic_ostream<C> out(buffer.get());
    saveToStream(out);
    // Destroying a plain ostream does not flush its buffer, so the text is pushed out here.
    out.flush();
    return true;
}

std::string toNarrowText(const std::wstring& text) {
    // Room for the longest encoding in the current C locale plus the NUL: 3 characters at an
    // MB_CUR_MAX of 4 need 13 bytes.
    std::vector<char> buf(text.size() * MB_CUR_MAX + 1);
    size_t n = std::wcstombs(buf.data(), text.c_str(), buf.size());
    // A character that the locale cannot express makes the whole result empty, not just shorter.
    if (n == static_cast<size_t>(-1))
        return std::string();
    return std::string(buf.data(), n);
}

std::wstring toWideText(const std::string& text) {
    // A multibyte text never yields more wide characters than it has bytes, so its size plus the
    // NUL is enough.
    std::vector<wchar_t> buf(text.size() + 1);
    size_t n = std::mbstowcs(buf.data(), text.c_str(), buf.size());
    // An invalid byte sequence gives an empty string, as an empty input does. Both conversions
    // stop at an embedded NUL.
    if (n == static_cast<size_t>(-1))
        return std::wstring();
    return std::wstring(buf.data(), n);
}

// The template bodies live in this source file, so other units can link only against the char and
// wchar_t forms instantiated here.
template struct Ini_Name_Less_T<char>;
template struct Ini_Name_Less_T<wchar_t>;
template class Ini_Key_T<char>;
template class Ini_Key_T<wchar_t>;
template class Ini_Section_T<char>;
template class Ini_Section_T<wchar_t>;
template class Ini_File_T<char>;
template class Ini_File_T<wchar_t>;
