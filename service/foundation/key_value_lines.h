// The reader of the service's key=value settings files (config.ini and
// config/pjsip_vr<N>.ini): a line ends at LF, a CR before the LF is not
// part of it (files of Windows and of Linux editors read alike; a CR
// elsewhere is text); an empty line, a line whose
// key starts with "#" and a line without "=" are skipped; a value is the
// text after the first "=" up to the next one; of equal keys (compared
// case-sensitively) the first wins.
#pragma once

#include <QString>
#include <memory>

class Dictionary;

namespace KeyValueLines {

// The keys and values of the text, in the order of their lines.
std::shared_ptr<Dictionary> Read(const QString& text);

}  // namespace KeyValueLines
