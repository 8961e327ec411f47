// The INI document: sections holding keys with text values, both kept unique
// and ordered without regard to ASCII case. A name keeps the spelling with
// which it first entered; names are trimmed of blanks and tabs; a value is
// everything after the first '=' of its line, exactly as written. Comments and
// blank lines are not kept: a rewritten file holds only sections and keys, in
// name order, each line ending in "\r\n".
//
// The document is a template over the character type; both programs use the
// char instance (Ini_File_t), the wchar_t instance reads and writes wide streams.
// It takes no lock: its owner serialises all access.
#pragma once

#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

template <class C> class Ini_File_T;
template <class C> class Ini_Section_T;
template <class C> class Ini_Key_T;
template <class C> struct Ini_Named_Set_T;

// ASCII case folding, never locale-dependent: 'A'..'Z' become 'a'..'z', every
// other character stays, and the results compare as unsigned values.
template <class C> struct Ini_Name_Less_T {
    using is_transparent = void;
    using String = std::basic_string<C>;

    static int compare(const String& a, const String& b);
    // Names, and the owned sections and keys by their names.
    template <class A, class B> bool operator()(const A& a, const B& b) const {
        return compare(nameOf(a), nameOf(b)) < 0;
    }

private:
    static const String& nameOf(const String& name) { return name; }
    template <class T> static const String& nameOf(const std::unique_ptr<T>& record) {
        return record->name;
    }
};

template <class C> class Ini_Key_T {
public:
    using String = std::basic_string<C>;

    String getKeyName() const { return name; }
    String getValue() const { return value; }
    void setValue(const String& v) { value = v; }
    // False when the section already has a key of that name (in any case).
    bool setKeyName(const String& newName);

private:
    friend class Ini_Section_T<C>;
    friend class Ini_File_T<C>;
    friend struct Ini_Name_Less_T<C>;
    friend struct Ini_Named_Set_T<C>;
    Ini_Key_T(Ini_Section_T<C>* s, const String& n) : section(s), name(n) {}

    Ini_Section_T<C>* section;
    String name;
    String value;
};

template <class C> class Ini_Section_T {
public:
    using String = std::basic_string<C>;
    using Key = Ini_Key_T<C>;
    // The section owns its keys.
    using KeySet = std::set<std::unique_ptr<Key>, Ini_Name_Less_T<C>>;

    ~Ini_Section_T() = default;
    Ini_Section_T(const Ini_Section_T&) = delete;
    Ini_Section_T& operator=(const Ini_Section_T&) = delete;

    Key* addKey(const String& keyName);
    Key* getKey(const String& keyName) const;
    const KeySet& getKeys() const { return keys; }
    String getSectionName() const { return name; }
    bool setSectionName(const String& newName);
    String getKeyValue(const String& keyName) const;
    void setKeyValue(const String& keyName, const String& value);
    bool removeKey(Key* key);
    bool removeKeyByName(const String& keyName);
    void removeAllKeys();
    typename KeySet::iterator findKey(const String& keyName) const;

private:
    friend class Ini_File_T<C>;
    friend class Ini_Key_T<C>;
    friend struct Ini_Name_Less_T<C>;
    friend struct Ini_Named_Set_T<C>;
    Ini_Section_T(Ini_File_T<C>* f, const String& n) : file(f), name(n) {}

    Ini_File_T<C>* file;
    String name;
    KeySet keys;
};

template <class C> class Ini_File_T {
public:
    using String = std::basic_string<C>;
    using Section = Ini_Section_T<C>;
    // The document owns its sections.
    using SectionSet = std::set<std::unique_ptr<Section>, Ini_Name_Less_T<C>>;
    using IStream = std::basic_istream<C>;
    using OStream = std::basic_ostream<C>;

    Ini_File_T() = default;
    ~Ini_File_T() = default;
    Ini_File_T(const Ini_File_T&) = delete;
    Ini_File_T& operator=(const Ini_File_T&) = delete;

    // False when the file cannot be opened; the document is then unchanged.
    bool loadFromFile(const std::string& path, bool merge = false);
    void loadFromStream(IStream& in, bool merge = false);
    bool saveToFile(const std::string& path) const;
    void saveToStream(OStream& out) const;

    Section* addSection(const String& sectionName);
    Section* getSection(const String& sectionName) const;
    const SectionSet& getSections() const { return sections; }
    String getKeyValue(const String& sectionName, const String& keyName) const;
    void setKeyValue(const String& sectionName, const String& keyName, const String& value);
    void removeAllSections();
    bool removeSection(Section* section);
    bool removeSectionByName(const String& sectionName);
    bool renameSection(const String& oldName, const String& newName);
    bool renameKey(const String& sectionName, const String& oldKeyName, const String& newKeyName);
    typename SectionSet::iterator findSection(const String& sectionName) const;

    static void trimLeft(String& text, const String& chars);
    static void trimRight(String& text, const String& chars);
    static void trim(String& text, const String& chars);

    // The numbers (from 1) of the lines that the last load passed over although
    // they were neither blank, a section, a key nor a comment: a line without
    // '=' or with nothing before it, and a key before the first section.
    const std::vector<size_t>& ignoredLines() const { return ignored; }

private:
    friend class Ini_Section_T<C>;
    SectionSet sections;
    std::vector<size_t> ignored;
};

// Stream forms: out << doc writes it, in >> doc reads it (replacing), and
// in >> iniMerge(doc) reads it into what the document holds.
template <class C> struct Ini_Merge_T { Ini_File_T<C>& doc; };
template <class C> Ini_Merge_T<C> iniMerge(Ini_File_T<C>& doc) {
    return Ini_Merge_T<C>{doc};
}

template <class C>
std::basic_ostream<C>& operator<<(std::basic_ostream<C>& out, const Ini_File_T<C>& doc) {
    doc.saveToStream(out);
    return out;
}
template <class C>
std::basic_istream<C>& operator>>(std::basic_istream<C>& in, Ini_File_T<C>& doc) {
    doc.loadFromStream(in, false);
    return in;
}
template <class C> std::basic_istream<C>& operator>>(std::basic_istream<C>& in, Ini_Merge_T<C> m) {
    m.doc.loadFromStream(in, true);
    return in;
}

// Conversions of the wide instance, with the C library's conversion of the
// current locale; a text that cannot be converted gives the empty text.
std::string toNarrowText(const std::wstring& text);
std::wstring toWideText(const std::string& text);

using Ini_Name_Less_t = Ini_Name_Less_T<char>;
using Ini_Key_t = Ini_Key_T<char>;
using Ini_Section_t = Ini_Section_T<char>;
using Ini_File_t = Ini_File_T<char>;
using Ini_Key_w = Ini_Key_T<wchar_t>;
using Ini_Section_w = Ini_Section_T<wchar_t>;
using Ini_File_w = Ini_File_T<wchar_t>;

extern template struct Ini_Name_Less_T<char>;
extern template struct Ini_Name_Less_T<wchar_t>;
extern template class Ini_Key_T<char>;
extern template class Ini_Key_T<wchar_t>;
extern template class Ini_Section_T<char>;
extern template class Ini_Section_T<wchar_t>;
extern template class Ini_File_T<char>;
extern template class Ini_File_T<wchar_t>;
