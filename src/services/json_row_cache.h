#pragma once

// A JSON reader for frames that repeat most of their rows: a detail push carries
// the whole bar history each time, but between two pushes only the newest bar or
// two change. Rows (flat objects inside an array reached through object keys) are
// kept parsed, keyed by their exact text; a frame only parses its new rows and its
// small skeleton. The result is the same document QJsonDocument::fromJson gives;
// anything the quick scan does not fully understand is parsed the plain way.

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace velmar {

class JsonRowCache {
public:
    // Same result and error as QJsonDocument::fromJson(utf8, error).
    QJsonDocument parse(const QByteArray& utf8, QJsonParseError* error = nullptr);

    // Rows held now (those of the last few frames).
    qsizetype cachedRows() const { return m_rows.size(); }
    // Rows parsed by the last parse() call (not found in the cache).
    int lastParsedRows() const { return m_lastParsed; }
    // Whether the last parse() fell back to parsing the whole text.
    bool lastWasPlain() const { return m_lastPlain; }
    void clear();

    // A row is kept while it appeared in one of this many latest frames (swept every
    // this many frames, so at most twice as long).
    static constexpr quint64 kKeepFrames = 4;
    // Cached row text beyond this is dropped at once (a frame is at most 4 MiB).
    static constexpr qsizetype kMaxCachedBytes = 8ll * 1024 * 1024;

private:
    struct Row {
        QJsonObject object;
        quint64 lastFrame = 0;
    };
    QJsonDocument plain(const QByteArray& utf8, QJsonParseError* error);
    void evict();

    QHash<QByteArray, Row> m_rows;
    qsizetype m_cachedBytes = 0;
    quint64 m_frame = 0;
    int m_lastParsed = 0;
    bool m_lastPlain = false;
};

} // namespace velmar
