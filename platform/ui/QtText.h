#pragma once
// Texts between the programs' UTF-8 strings and Qt's.
#include <QString>

#include <string>

namespace tw {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& s) { return s.toStdString(); }

}  // namespace tw
