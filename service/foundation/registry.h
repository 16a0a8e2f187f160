// cRegistry: tests, creates and deletes keys of the registry, reads and
// writes one value of a chosen type, lists values and sub-keys, and writes
// the entries that associate a file extension with a program. The caller
// sets the properties that name key and value, then calls an operation.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "service/foundation/value.h"

class cRegistry {
public:
    // Error numbers of the class.
    static constexpr int kErrRegistry = 26001;
    static constexpr int kErrSetValue = static_cast<int>(0x800469A9u);
    static constexpr int kErrEnumerate = static_cast<int>(0x800469AAu);
    static constexpr int kErrParameterList = static_cast<int>(0x800469ACu);
    static constexpr int kErrClassMissing = static_cast<int>(0x800469ADu);

    bool KeyExists();
    bool CreateKey();
    bool DeleteKey();
    bool DeleteValue();
    // The value `ValueKey` of the key; `Default` when it cannot be read.
    // Texts (types 1, 2, 7) come without their final NUL, type 2 with its
    // environment references expanded; types 4 and 5 as a Long; any other
    // type as an array of its bytes followed by one zero byte.
    rt::Value Value();
    void Value(const rt::Value& vValue);
    // Names of the key's values / sub-keys in their order (the list's
    // element i is the name numbered i + 1); always True.
    bool EnumerateValues(QStringList& sKeyNames, std::int32_t& iKeyCount);
    bool EnumerateSections(QStringList& sSect, std::int32_t& iSectCount);
    void CreateEXEAssociation(const QString& sExePath, const QString& sClassName, const QString& sClassDescription,
                              const QString& sAssociation, const QString& sOpenMenuText = "&Open",
                              bool bSupportPrint = false, const QString& sPrintMenuText = "&Print",
                              bool bSupportNew = false, const QString& sNewMenuText = "&New",
                              bool bSupportInstall = false, const QString& sInstallMenuText = "",
                              std::int32_t lDefaultIconIndex = -1);
    // Triples of verb name, menu text and command.
    void CreateAdditionalEXEAssociations(const QString& sClassName, const std::vector<rt::Value>& vItems);

    std::int32_t ValueType() const { return valueType_; }
    void ValueType(std::int32_t v) { valueType_ = v; }
    std::int32_t ClassKey() const { return classKey_; }
    void ClassKey(std::int32_t v) { classKey_ = v; }
    QString SectionKey() const { return sectionKey_; }
    void SectionKey(const QString& v) { sectionKey_ = v; }
    QString ValueKey() const { return valueKey_; }
    void ValueKey(const QString& v) { valueKey_ = v; }
    rt::Value Default() const { return default_; }
    void Default(const rt::Value& v) { default_ = v; }

    // Every %NAME% replaced by the environment variable's value (names
    // without regard to case); unknown names stay as they are.
    static QString ExpandEnvStrings(const QString& text);
    static std::int32_t SwapEndian(std::int32_t v);

private:
    [[noreturn]] void raise(int number, const QString& text) const;
    QString classKeyText() const { return QString::number(classKey_); }

    std::int32_t valueType_ = 0;
    std::int32_t classKey_ = 0;
    QString sectionKey_;
    QString valueKey_;
    rt::Value default_;
};
