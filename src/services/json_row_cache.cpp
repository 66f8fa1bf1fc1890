#include "services/json_row_cache.h"

#include <QJsonArray>
#include <QJsonValue>
#include <algorithm>
#include <vector>

namespace velmar {

namespace {

// Where a row sits: element `index` of the array at `arrays[array]`, text [begin, end).
struct RowSpan {
    int array = 0;
    qsizetype index = 0;
    qsizetype begin = 0, end = 0;
};

using KeyPath = std::vector<QByteArrayView>;

// A keyed array that holds rows: its key path, text [begin, end) and whether every
// element is a row (then the skeleton leaves it empty and it is rebuilt whole).
struct RowList {
    KeyPath path;
    qsizetype begin = 0, end = 0;
    bool onlyRows = true;
};

// A quick structural pass over the text: finds the rows and the key paths of the
// arrays that hold them. It checks only structure; whether the text is valid JSON is
// left to QJsonDocument, which parses the skeleton and every new row. Any doubt
// (escaped or repeated keys on a path, too deep, odd structure) stops the pass.
class Scanner {
public:
    explicit Scanner(QByteArrayView text) : m_b(text.data()), m_p(text.data()), m_e(text.data() + text.size()) {}

    bool run()
    {
        ws();
        if (m_p == m_e || *m_p != '{')
            return false;
        bool flat = false;
        if (!object(0, true, flat))
            return false;
        ws();
        return m_p == m_e;
    }

    std::vector<RowList> arrays;
    std::vector<RowSpan> rows;

private:
    static constexpr int kMaxDepth = 256;

    void ws()
    {
        while (m_p < m_e && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    // At a '"': moves past the closing quote; `escaped` tells whether it held a backslash.
    bool string(QByteArrayView* out, bool* escaped)
    {
        const char* start = ++m_p;
        bool esc = false;
        while (m_p < m_e) {
            while (m_p < m_e && *m_p != '"' && *m_p != '\\')
                ++m_p;
            if (m_p == m_e)
                break;
            const char c = *m_p;
            if (c == '"') {
                if (out)
                    *out = QByteArrayView(start, m_p - start);
                if (escaped)
                    *escaped = esc;
                ++m_p;
                return true;
            }
            if (c == '\\') {
                esc = true;
                m_p += 2;
                continue;
            }
            ++m_p;
        }
        return false;
    }

    enum class Next { Fail, More, End };
    // After a member or element: a comma (more follow) or the closing bracket.
    Next next(char closer)
    {
        ws();
        if (m_p == m_e)
            return Next::Fail;
        if (*m_p == ',' || *m_p == closer) {
            return *m_p++ == ',' ? Next::More : Next::End;
        }
        return Next::Fail;
    }

    bool scalar()
    {
        const char* start = m_p;
        while (m_p < m_e) {
            const char c = *m_p;
            if (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\n' || c == '\r' || c == '\t')
                break;
            ++m_p;
        }
        return m_p > start;
    }

    bool value(int depth, bool keyed, bool& flat)
    {
        if (m_p == m_e)
            return false;
        switch (*m_p) {
        case '{':
            flat = false;
            return object(depth + 1, keyed, flat);
        case '[':
            flat = false;
            return array(depth + 1, keyed);
        case '"':
            return string(nullptr, nullptr);
        default:
            return scalar();
        }
    }

    // `keyed`: reached from the root through object keys only, so its arrays can be
    // found again by key path. `flat` is set when no member is an object or array.
    bool object(int depth, bool keyed, bool& flat)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_p;
        flat = true;
        std::vector<QByteArrayView> keys;
        ws();
        if (m_p < m_e && *m_p == '}') {
            ++m_p;
            return true;
        }
        for (;;) {
            ws();
            if (m_p == m_e || *m_p != '"')
                return false;
            QByteArrayView key;
            bool escaped = false;
            if (!string(&key, &escaped))
                return false;
            ws();
            if (m_p == m_e || *m_p != ':')
                return false;
            ++m_p;
            ws();
            if (keyed) {
                // A key path must name exactly one member.
                if (escaped)
                    return false;
                for (QByteArrayView k : keys)
                    if (k == key)
                        return false;
                keys.push_back(key);
                m_path.push_back(key);
            }
            bool memberFlat = true;
            if (!value(depth, keyed, memberFlat))
                return false;
            if (!memberFlat)
                flat = false;
            if (keyed)
                m_path.pop_back();
            const Next n = next('}');
            if (n != Next::More)
                return n == Next::End;
        }
    }

    bool array(int depth, bool keyed)
    {
        if (depth > kMaxDepth)
            return false;
        const char* open = m_p++;
        int id = -1;
        bool onlyRows = true;
        ws();
        if (m_p < m_e && *m_p == ']') {
            ++m_p;
            return true;
        }
        for (qsizetype index = 0;; ++index) {
            ws();
            if (m_p == m_e)
                return false;
            const char* start = m_p;
            bool flat = true;
            if (*m_p == '{' && keyed) {
                if (!row(flat))
                    return false;
                if (flat) {
                    if (id < 0) {
                        id = int(arrays.size());
                        arrays.push_back({m_path, open - m_b, 0, true});
                    }
                    rows.push_back({id, index, start - m_b, m_p - m_b});
                } else {
                    onlyRows = false;
                }
            } else {
                onlyRows = false;
                if (!value(depth, false, flat))
                    return false;
            }
            const Next n = next(']');
            if (n == Next::More)
                continue;
            if (id >= 0) {
                arrays[size_t(id)].end = m_p - m_b;
                arrays[size_t(id)].onlyRows = onlyRows;
            }
            return n == Next::End;
        }
    }

    // At the '{' of an element of a keyed array: moves past its closing brace,
    // telling whether it holds no object or array. Only brackets and strings are
    // followed: a row is parsed by QJsonDocument (or was, when its text is known).
    bool row(bool& flat)
    {
        flat = true;
        int depth = 0;
        while (m_p < m_e) {
            const char c = *m_p;
            if (c == '"') {
                if (!string(nullptr, nullptr))
                    return false;
                continue;
            }
            ++m_p;
            if (c == '{' || c == '[') {
                if (++depth > 1)
                    flat = false;
                if (depth > kMaxDepth)
                    return false;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return c == '}';
            }
        }
        return false;
    }

    const char* m_b;
    const char* m_p;
    const char* m_e;
    KeyPath m_path;
};

// The value at a key path below `node`, or undefined.
QJsonValue at(const QJsonValue& node, const KeyPath& path)
{
    QJsonValue v = node;
    for (QByteArrayView key : path) {
        if (!v.isObject())
            return QJsonValue(QJsonValue::Undefined);
        v = v.toObject().value(QString::fromUtf8(key));
    }
    return v;
}

// `node` with the value at `path` (from `depth` on) replaced.
QJsonValue replaced(const QJsonValue& node, const KeyPath& path, size_t depth, const QJsonValue& value)
{
    if (depth == path.size())
        return value;
    QJsonObject o = node.toObject();
    const QString key = QString::fromUtf8(path[depth]);
    o.insert(key, replaced(o.value(key), path, depth + 1, value));
    return o;
}

} // namespace

void JsonRowCache::clear()
{
    m_rows.clear();
    m_cachedBytes = 0;
}

QJsonDocument JsonRowCache::plain(const QByteArray& utf8, QJsonParseError* error)
{
    m_lastPlain = true;
    return QJsonDocument::fromJson(utf8, error);
}

void JsonRowCache::evict()
{
    if (m_cachedBytes > kMaxCachedBytes) {
        clear();
        return;
    }
    if (m_frame % kKeepFrames != 0)
        return;  // a sweep every few frames: rows stay at most twice as long
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (it->lastFrame + kKeepFrames <= m_frame) {
            m_cachedBytes -= it.key().size();
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
}

QJsonDocument JsonRowCache::parse(const QByteArray& utf8, QJsonParseError* error)
{
    ++m_frame;
    m_lastParsed = 0;
    m_lastPlain = false;
    Scanner scan(utf8);
    if (!scan.run() || scan.rows.empty())
        return plain(utf8, error);

    const char* base = utf8.constData();
    auto keyOf = [base](const RowSpan& r) { return QByteArray::fromRawData(base + r.begin, r.end - r.begin); };

    // Rows already held; the rest must be parsed.
    std::vector<QJsonObject> held(scan.rows.size());
    std::vector<bool> isHeld(scan.rows.size(), false);
    size_t missing = 0;
    for (size_t i = 0; i < scan.rows.size(); ++i) {
        const auto it = m_rows.find(keyOf(scan.rows[i]));
        if (it != m_rows.end()) {
            it->lastFrame = m_frame;
            held[i] = it->object;
            isHeld[i] = true;
        } else {
            ++missing;
        }
    }
    auto keep = [this](const QByteArray& key, const QJsonObject& row) {
        if (m_rows.contains(key))
            return;  // the same row twice in one frame
        m_cachedBytes += key.size();
        m_rows.insert(key, Row{row, m_frame});
        ++m_lastParsed;
    };

    QJsonDocument doc;
    if (missing * 4 > scan.rows.size()) {
        // Mostly new rows (a first frame, or rows that all change): one plain parse
        // is faster than many small ones; its rows are kept for the next frame.
        doc = plain(utf8, error);
        if (doc.isNull())
            return doc;
        std::vector<QJsonArray> lists;
        for (const RowList& list : scan.arrays)
            lists.push_back(at(doc.object(), list.path).toArray());
        for (size_t i = 0; i < scan.rows.size(); ++i) {
            const RowSpan& r = scan.rows[i];
            if (isHeld[i] || r.index >= lists[size_t(r.array)].size())
                continue;
            const QJsonValue v = lists[size_t(r.array)].at(r.index);
            if (v.isObject())
                keep(QByteArray(base + r.begin, r.end - r.begin), v.toObject());
        }
        evict();
        return doc;
    }

    // The skeleton: the text with every row replaced by an empty object, and lists of
    // nothing but rows by an empty list (rebuilt whole below, without placeholders).
    struct Cut {
        qsizetype begin, end;
        const char* with;
    };
    std::vector<Cut> cuts;
    for (const RowList& list : scan.arrays) {
        if (list.onlyRows)
            cuts.push_back({list.begin, list.end, "[]"});
    }
    for (const RowSpan& r : scan.rows) {
        if (!scan.arrays[size_t(r.array)].onlyRows)
            cuts.push_back({r.begin, r.end, "{}"});
    }
    std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.begin < b.begin; });
    QByteArray skeleton;
    skeleton.reserve(utf8.size() / 8 + 64);
    qsizetype from = 0;
    for (const Cut& c : cuts) {
        skeleton.append(base + from, c.begin - from);
        skeleton.append(c.with, 2);
        from = c.end;
    }
    skeleton.append(base + from, utf8.size() - from);
    QJsonParseError skeletonError{};
    doc = QJsonDocument::fromJson(skeleton, &skeletonError);
    if (skeletonError.error != QJsonParseError::NoError || !doc.isObject())
        return plain(utf8, error);  // the plain parse reports the error at its real offset

    std::vector<QJsonArray> lists;
    for (const RowList& list : scan.arrays) {
        const QJsonValue v = at(doc.object(), list.path);
        if (!v.isArray() || (list.onlyRows && !v.toArray().isEmpty()))
            return plain(utf8, error);
        lists.push_back(v.toArray());
    }
    for (size_t i = 0; i < scan.rows.size(); ++i) {
        const RowSpan& r = scan.rows[i];
        const bool whole = scan.arrays[size_t(r.array)].onlyRows;
        QJsonArray& list = lists[size_t(r.array)];
        if (!whole
            && (r.index >= list.size() || !list.at(r.index).isObject() || !list.at(r.index).toObject().isEmpty()))
            return plain(utf8, error);
        QJsonObject object;
        if (isHeld[i]) {
            object = held[i];
        } else if (const auto it = m_rows.constFind(keyOf(r)); it != m_rows.constEnd()) {
            object = it->object;  // parsed for an earlier place in this frame
        } else {
            QJsonParseError rowError{};
            const QJsonDocument row = QJsonDocument::fromJson(keyOf(r), &rowError);
            if (rowError.error != QJsonParseError::NoError || !row.isObject())
                return plain(utf8, error);
            object = row.object();
            keep(QByteArray(base + r.begin, r.end - r.begin), object);
        }
        if (whole)
            list.append(object);
        else
            list.replace(r.index, object);
    }
    QJsonValue root = doc.object();
    for (size_t a = 0; a < scan.arrays.size(); ++a)
        root = replaced(root, scan.arrays[a].path, 0, lists[a]);
    evict();
    if (error) {
        error->offset = 0;  // as QJsonDocument reports a success
        error->error = QJsonParseError::NoError;
    }
    return QJsonDocument(root.toObject());
}

} // namespace velmar
