#pragma once

#include <QString>
#include <QStringList>

namespace quil {

// How the update pages read a release's notes: an optional introduction, then items led by a
// bullet ("-", "−", "–", "—" or "•" and white space), or plain lines, or one line of sentences.

// The short text under the update page's title: the introduction with its white space
// collapsed, else the first two items; "Доступна новая версия приложения." when there is
// nothing; longer than 220 characters, cut at the last space after position 120 (else at 217)
// with "…" added. A cut never splits a surrogate pair.
QString appUpdateSummary(const QString& notes);

// The rows of the "Что нового" page: the lines from the first bullet line on (the introduction
// left out), else every line, and a lone line split into its sentences; each without its bullet.
QStringList appUpdateNoteItems(const QString& notes);

}  // namespace quil
