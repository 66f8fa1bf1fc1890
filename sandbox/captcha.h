#pragma once

#include <QString>

namespace sandbox::captcha {

// Letters and digits that cannot be confused with each other.
QString randomCode(int length = 4);

// The code as a <text> element, with random blanks and line breaks between characters.
QString textSvg(const QString& code);

// The code drawn with stroked <path> glyphs only; no <text> element.
QString pathSvg(const QString& code);

} // namespace sandbox::captcha
