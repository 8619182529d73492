// Restructuring a dBase/FoxPro table.
//
// - Deleted records are kept with their flag: a restructure is not a pack, and
//   a record the user may still recall must not vanish because a field was
//   added. Record numbers therefore stay as they were.
// - Fields that keep their storage are copied byte for byte (stored digits,
//   padding); memos are copied block by block into a fresh memo file, as pack
//   does. Fields whose storage changes, and VFP fields whose null or length
//   bits move, go through decode and encode; a value that does not fit stops
//   the whole restructure with the record's number.
// - Version, language driver and code page stay; the version byte changes
//   only where the format says whether the table has memo fields.
#include "restructure.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "engine/codepage.h"
#include "engine/error.h"
#include "engine/filelock.h"
#include "production.h"
#include "record.h"

namespace trv::dbf {

namespace {

constexpr size_t kBlockBytes = 1024 * 1024;

// Folds only A to Z, so the duplicate-name check below treats two names as the same when they
// differ only in ASCII case; letters outside ASCII are compared as they are.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

std::string hexByte(uint8_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v);
    return b;
}

// True when a value lies in both records in the same bytes: type, length, decimals, codec and
// every flag but the nullable one agree. Null and length bits are left out on purpose; the record
// loop tests them on their own before it trusts a byte copy.
bool sameStorage(const FieldInfo& a, const FieldInfo& b) {
    return a.type == b.type && a.length == b.length && a.decimals == b.decimals && a.codec == b.codec &&
           (a.flags & ~kFieldNullable) == (b.flags & ~kFieldNullable);
}

// Decides whether a kept field may keep its old descriptor. A native type of 0 on either side
// matches any letter. Letters match regardless of case, since OR-ing 0x20 lowers A to Z, so 'n'
// and 'N' count as the same.
bool sameDef(const FieldDef& a, const FieldDef& b) {
    return a.type == b.type && a.size == b.size && a.decimals == b.decimals && a.nullable == b.nullable &&
           (a.nativeType == 0 || b.nativeType == 0 || (a.nativeType | 0x20) == (b.nativeType | 0x20));
}

// The version byte of the new table: the old one, moved between its
// with-memo and without-memo forms where the format has both.
uint8_t newVersion(const Header& old, const Header& nh) {
    const bool memo = nh.hasMemoFields;
    // Visual FoxPro marks memo presence in the table flags instead (set in restructureTable), so
    // here the byte is only ever raised. 0x30 becomes 0x31 when an autoincrement field exists, and
    // any version becomes 0x32 when a V, Q or W field exists; nothing lowers it again.
    if (old.layout == Layout::VisualFoxPro) {
        uint8_t v = old.version;
        if (v == 0x30 && std::any_of(nh.fields.begin(), nh.fields.end(), [](const FieldInfo& f) { return f.autoInc; }))
            v = 0x31;
        if (std::any_of(nh.fields.begin(), nh.fields.end(),
                        [](const FieldInfo& f) { return f.type == 'V' || f.type == 'Q' || f.type == 'W'; }))
            v = 0x32;
        return v;
    }
    if (memo == old.hasMemoFields) return old.version;
    // Each byte maps to its partner. A plain 0x03 gaining memos becomes 0xF5 for FoxPro or 0x8B
    // for dBase; 0x83, 0x8B or 0xF5 losing them becomes 0x03; 0x04 and 0x8C swap. Any other byte
    // whose memo presence changes stops the restructure with NotSupported.
    switch (old.version) {
    case 0x03: return old.foxPro ? 0xF5 : 0x8B;
    case 0x83: case 0x8B: case 0xF5: return 0x03;
    case 0x04: return 0x8C;
    case 0x8C: return 0x04;
    default:
        throw EngineError("Tables of version " + hexByte(old.version) + (memo ? " cannot get memo fields here" : " cannot lose their memo fields here"),
                          EngineError::NotSupported);
    }
}

// A table that already had memos keeps its memo format. One that gains them gets FPT in the FoxPro
// families, the dBase III format only for version 0x83, and the dBase IV format otherwise. A dBase
// 0x03 table gaining a memo field thus becomes 0x8B with DbtIV.
MemoFormat memoFormatFor(const Header& old, uint8_t version) {
    if (old.hasMemoFields && old.memoFormat != MemoFormat::None) return old.memoFormat;
    if (old.foxPro || old.layout == Layout::VisualFoxPro) return MemoFormat::Fpt;
    return version == 0x83 ? MemoFormat::DbtIII : MemoFormat::DbtIV;
}

} // namespace

// fieldIndex is cleared first and then gets one entry per returned definition: the position of
// that field in h.fields. With a system field at position 1 between public fields at 0 and 2, two
// definitions come back and fieldIndex is {0, 2}. A field counts as nullable when it has a null
// bit.
std::vector<FieldDef> publicFields(const Header& h, std::vector<size_t>& fieldIndex) {
    std::vector<FieldDef> defs;
    fieldIndex.clear();
    for (size_t i = 0; i < h.fields.size(); ++i) {
        const FieldInfo& f = h.fields[i];
        if (f.system) continue;
        FieldDef d;
        d.name = f.name;
        d.type = f.engineType;
        d.size = int(f.length);
        d.decimals = f.decimals;
        d.nullable = f.nullBit >= 0;
        d.nativeType = f.type;
        defs.push_back(d);
        fieldIndex.push_back(i);
    }
    return defs;
}

// Every check that can reject the request runs before any file is created. All new files are
// written under temporary names, and only the renames at the end touch the table's own paths.
RestructureResult restructureTable(const RestructureInput& in, const RestructureSpec& wanted, const ProgressFn& progress) {
    const Header& old = in.header;
    const std::string name = baseName(in.path);
    // source[i] says which old public field feeds new field i: -1 for a new, empty field,
    // otherwise an index into in.defs. The range check below keeps later lookups inside in.defs
    // and in.fieldIndex.
    if (wanted.source.size() != wanted.fields.size())
        throw EngineError("Restructure: " + std::to_string(wanted.source.size()) + " sources given for " +
                              std::to_string(wanted.fields.size()) + " fields",
                          EngineError::InvalidValue);
    for (int src : wanted.source)
        if (src < -1 || src >= int(in.defs.size()))
            throw EngineError("Restructure: " + name + " has no field number " + std::to_string(src), EngineError::InvalidValue);
    if (wanted.keyFields > 0)
        throw EngineError(name + ": dBase tables have no primary key; create a unique index instead", EngineError::NotSupported);
    if (wanted.fields.empty()) throw EngineError("A table needs at least one field", EngineError::InvalidValue);

    // ---- the new header
    Header nh = old;
    nh.fields.clear();
    const size_t maxName = old.layout == Layout::DBase7 ? 31 : 10;
    const size_t maxFields = old.layout == Layout::DBase7 ? 1024 : old.version == 0x83 ? 128 : 255;
    if (wanted.fields.size() > maxFields)
        throw EngineError(name + " can hold at most " + std::to_string(maxFields) + " fields", EngineError::InvalidValue);
    std::set<std::string> seen;
    // Marks fields that have a source but whose definition changed. Such a field always goes
    // through decode and encode, even when its planned storage turns out equal to the old one.
    std::vector<bool> converted(wanted.fields.size(), false);
    for (size_t i = 0; i < wanted.fields.size(); ++i) {
        const FieldDef& d = wanted.fields[i];
        const int src = wanted.source[i];
        FieldInfo f;
        // An unchanged definition keeps the old descriptor, with its flags and autoincrement
        // state. Any other field is planned as a new field of this table's family. New fields
        // (source -1) take that path as well but stay unmarked in converted.
        if (src >= 0 && sameDef(d, in.defs[size_t(src)])) {
            f = old.fields[in.fieldIndex[size_t(src)]];
        } else {
            f = planFieldFor(d, old);
            f.name = d.name;
            classifyField(f, old.layout);
            converted[i] = src >= 0;
        }
        if (d.name.empty()) throw EngineError("A field has no name", EngineError::InvalidValue);
        std::string raw, bad;
        if (!in.cp->fromUtf8(d.name, raw, &bad) || raw.find('\0') != std::string::npos)
            throw EngineError("Field " + d.name + ": the name cannot be written in code page " + in.cp->name(),
                              EngineError::InvalidValue);
        // The limit counts bytes in the table's code page, so a name made of multi-byte characters
        // reaches it before its character count does.
        if (raw.size() > maxName)
            throw EngineError("Field " + d.name + ": names are at most " + std::to_string(maxName) + " characters long",
                              EngineError::InvalidValue);
        if (!seen.insert(lowerAscii(d.name)).second)
            throw EngineError("Field " + d.name + " is defined twice", EngineError::InvalidValue);
        f.name = d.name;
        f.rawName = raw;
        // The record loop numbers the existing records 1 to count in a new autoincrement field, so
        // the counter starts just after them: with 5 records, the next append gets 6.
        if (src < 0 && f.autoInc) f.autoIncNext = in.count + 1;
        nh.fields.push_back(f);
    }
    // A kept autoincrement field goes on from the counter in the file, which
    // appends advance without touching our parsed copy.
    for (size_t i = 0; i < wanted.fields.size(); ++i) {
        // Only fields kept with their old descriptor take the counter stored in the file. If that
        // counter cannot be read or is 0, the value parsed with the header stays.
        if (wanted.source[i] < 0 || converted[i] || !nh.fields[i].autoInc) continue;
        const FieldInfo& of = old.fields[in.fieldIndex[size_t(wanted.source[i])]];
        uint8_t b[4];
        if (uint32_t at = autoIncOffset(old, of); at && in.file.readAt(at, b, 4) == 4 && le32(b) != 0)
            nh.fields[i].autoIncNext = le32(b);
    }
    // Must run before the record length check and the version choice, both of which read what the
    // layout sets.
    layoutNewTable(nh);
    if (nh.recordLength > 65500)
        throw EngineError("The fields need " + std::to_string(nh.recordLength) + " bytes per record; at most 65500 are possible",
                          EngineError::InvalidValue);
    nh.version = newVersion(old, nh);
    nh.memoFormat = nh.hasMemoFields ? memoFormatFor(old, nh.version) : MemoFormat::None;
    // In Visual FoxPro, bit 0x02 of the table flags is set or cleared to follow whether the new
    // fields include memos.
    if (nh.layout == Layout::VisualFoxPro) nh.tableFlags = uint8_t(nh.hasMemoFields ? nh.tableFlags | 0x02 : nh.tableFlags & ~0x02);
    // Every record is carried over, deleted ones included, so the count stays the same.
    nh.recordCount = in.count;
    {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        nh.year = tm.tm_year + 1900;
        nh.month = tm.tm_mon + 1;
        nh.day = tm.tm_mday;
    }

    std::vector<size_t> newIndex;  // public field -> nh.fields index
    const std::vector<FieldDef> newDefs = publicFields(nh, newIndex);

    // ---- new files beside the old ones
    const std::string suffix = ".tmp-" + std::to_string(::getpid());
    const std::string tmpPath = in.path + suffix;
    TempFiles cleanup;
    ::unlink(tmpPath.c_str());
    File out;
    if (!out.open(tmpPath, File::Mode::CreateNew)) throw EngineError("Cannot create " + tmpPath + ": " + std::strerror(errno));
    cleanup.add(tmpPath);
    // Locked before it gets the table's name, so nobody slips in after the rename.
    if (!tryLockRange(out.fd(), kOpenLockOffset, 1, LockMode::Exclusive))
        throw EngineError("Cannot lock " + tmpPath, EngineError::Locked);

    std::unique_ptr<MemoFile> newMemo;
    std::string memoFinal, memoTmp;
    if (nh.hasMemoFields) {
        memoFinal = in.memo ? in.memo->path()
                            : companionName(in.path, nh.memoFormat == MemoFormat::Fpt ? "fpt" : "dbt");
        memoTmp = memoFinal + suffix;
        ::unlink(memoTmp.c_str());
        std::string stem = baseName(in.path);
        stem = stem.substr(0, stem.rfind('.'));
        MemoFile::create(memoTmp, nh.memoFormat, stem);
        cleanup.add(memoTmp);
        std::vector<std::string> notes;
        newMemo = MemoFile::open(memoTmp, nh.memoFormat, true, notes);
    }

    // ---- the records
    std::vector<uint8_t> head = buildHeader(nh);
    // The new header is built with room for this block at its end. When the old header is too
    // short, or the read comes up short, the new header keeps what buildHeader put there.
    if (nh.layout == Layout::VisualFoxPro && old.headerLength >= 263) {
        // the database container backlink follows the descriptors
        std::vector<uint8_t> back(263);
        if (in.file.readAt(old.headerLength - 263, back.data(), 263) == 263)
            std::copy(back.begin(), back.end(), head.end() - 263);
    }
    const uint32_t count = in.count, oldLen = old.recordLength, newLen = nh.recordLength;
    // Records per batch, sized from the longer record: with 200 old and 400 new bytes, 1048576 /
    // 400 gives 2621.
    const uint32_t per = uint32_t(std::max<size_t>(1, kBlockBytes / std::max(oldLen, newLen)));
    std::vector<uint8_t> inBuf(size_t(per) * oldLen), outBuf(size_t(per) * newLen);
    DecodeContext dctx;
    dctx.header = &old;
    dctx.codePage = in.cp.get();
    dctx.memo = in.memo;
    dctx.warn = in.warn;
    EncodeContext ectx{&nh, in.cp.get(), newMemo.get()};
    std::vector<PendingMemo> memos;
    // Copies one memo into the new memo file and points the new record at it. A pointer of 0 stays
    // 0, and a memo that reads as empty gets 0. A memo that cannot be read is dropped with a
    // warning that names the 1-based record, and the restructure goes on. The block type from the
    // last read is passed on.
    auto copyMemo = [&](uint32_t recno, const FieldInfo& of, const uint8_t* src, const FieldInfo& nf, uint8_t* dst) {
        uint32_t block = memoPointer(src, of), newBlock = 0;
        if (block != 0) {
            std::string data, problem;
            if (in.memo && in.memo->read(block, data, problem)) newBlock = data.empty() ? 0 : newMemo->append(data, in.memo->lastType());
            else in.warn("record " + std::to_string(uint64_t(recno) + 1) + ", field " + of.name + ": the memo " + problem +
                         "; the restructure dropped it");
        }
        setMemoPointer(dst, nf, newBlock);
    };
    // Progress runs from 0 to 90 over the records. A false return cancels with Aborted before
    // anything is renamed, so the old table stays as it was.
    for (uint32_t done = 0; done < count;) {
        if (progress && !progress(int(uint64_t(done) * 90 / std::max<uint32_t>(count, 1)), "Restructuring " + name))
            throw EngineError("Restructuring " + name + " was cancelled", EngineError::Aborted);
        const uint32_t k = std::min(per, count - done);
        if (in.file.readAt(old.headerLength + uint64_t(done) * oldLen, inBuf.data(), size_t(k) * oldLen) < size_t(k) * oldLen)
            throw EngineError(name + ": the file ends early", EngineError::Damaged);
        for (uint32_t r = 0; r < k; ++r) {
            const uint32_t recno = done + r;
            const uint8_t* src = &inBuf[size_t(r) * oldLen];
            uint8_t* dst = &outBuf[size_t(r) * newLen];
            blankRecord(nh, dst);
            // The deleted flag is carried over as '*' or blank; any other byte in that position
            // becomes a blank.
            dst[0] = src[0] == '*' ? '*' : ' ';
            dctx.recno = recno;
            memos.clear();
            for (size_t i = 0; i < newIndex.size(); ++i) {
                const FieldInfo& nf = nh.fields[newIndex[i]];
                const int s = wanted.source[i];
                if (s < 0) {
                    if (nf.autoInc) putInteger(dst, nf, int32_t(recno + 1));
                    continue;
                }
                const FieldInfo& of = old.fields[in.fieldIndex[size_t(s)]];
                // Null and length bits sit in a shared flags field whose bit positions move when
                // the field list changes. Any field with such a bit, in the old table or the new
                // one, is therefore decoded and encoded again.
                const bool bits = of.nullBit >= 0 || of.varBit >= 0 || nf.nullBit >= 0 || nf.varBit >= 0;
                // A memo field with identical storage still needs its blocks copied, because the
                // new record points into the new memo file.
                if (!converted[i] && !bits && sameStorage(of, nf)) {
                    if (nf.codec == Codec::MemoRef) copyMemo(recno, of, src, nf, dst);
                    else std::memcpy(dst + nf.offset, src + of.offset, nf.length);
                    continue;
                }
                try {
                    Value v = decodeField(src, of, dctx);
                    if (nf.autoInc) putInteger(dst, nf, int32_t(v.isNull() ? 0 : v.toInt()));
                    else encodeField(dst, newIndex[i], v, ectx, memos);
                } catch (const EngineError& e) {
                    // Adds the table name and the 1-based record number and keeps the error code.
                    // The exception leaves the loop before any rename, so the old table is not
                    // replaced.
                    throw EngineError(name + ": record " + std::to_string(uint64_t(recno) + 1) + ": " + e.what(), e.code());
                }
            }
            // Memos collected by encodeField are appended only after all fields of the record have
            // been encoded; their block numbers then go into the record.
            for (auto& m : memos) setMemoPointer(dst, nh.fields[m.field], newMemo->append(m.data, m.fptType));
        }
        // Records go after the header's length. The header itself is written only after the index
        // decision below, which may still clear its production flag.
        out.writeAt(nh.headerLength + uint64_t(done) * newLen, outBuf.data(), size_t(k) * newLen);
        done += k;
    }
    const uint8_t eof = 0x1A;
    out.writeAt(nh.headerLength + uint64_t(count) * newLen, &eof, 1);

    // ---- the production index: tags over dropped fields go, the rest are rebuilt
    std::unique_ptr<ProductionIndex> index;
    std::string indexTmp, indexOld;
    if (old.tableFlags & 0x01) {
        ProductionIndex before(in.path, old, in.fieldIndex, in.defs, in.cp);
        if (before.fileExists()) {
            before.load();
            index = std::make_unique<ProductionIndex>(in.path, nh, newIndex, newDefs, in.cp);
            index->load();
            auto& tags = index->tags();
            // A tag is removed when it reads as carried under the new fields but the tag of the
            // same name was not carried under the old fields. Tags missing from the old view, and
            // tags not carried now, stay.
            std::erase_if(tags, [&](const ProductionTag& t) {
                if (!t.carried) return false;
                int at = before.find(t.image.name);
                return at >= 0 && !before.tags()[size_t(at)].carried;
            });
            indexOld = index->path();
            // With no tag left, the production flag is cleared both in the header struct and in
            // byte 28 of the built header, which holds the table flags. The index file is deleted
            // after the renames.
            if (tags.empty()) {
                index.reset();
                nh.tableFlags = uint8_t(nh.tableFlags & ~0x01);
                head[28] = nh.tableFlags;
            }
        }
    }
    out.writeAt(0, head.data(), head.size());
    out.sync();
    if (newMemo) newMemo->file().sync();
    if (index) {
        // Record numbers do not change in a restructure, so the renumbering map is the identity:
        // old record r stays record r.
        std::vector<uint32_t> same(count);
        for (uint32_t r = 0; r < count; ++r) same[r] = r;
        index->collect(out, count, -1, nullptr, {}, &same);
        const DataStamp stamp = stampOf(out, count);
        indexTmp = index->writeNew(suffix, true, &stamp);
        cleanup.add(indexTmp);
    }
    if (progress && !progress(95, "Restructuring " + name))
        throw EngineError("Restructuring " + name + " was cancelled", EngineError::Aborted);

    // ---- past this point the new files replace the old ones
    std::vector<std::pair<std::string, std::string>> moves;
    if (newMemo) moves.emplace_back(memoTmp, memoFinal);
    if (index) moves.emplace_back(indexTmp, index->path());
    moves.emplace_back(tmpPath, in.path);
    writePackJournal(in.path, moves);
    cleanup.keep();  // the journal owns the new files now
    for (const auto& [from, to] : moves)
        if (::rename(from.c_str(), to.c_str()) != 0) throw EngineError("Cannot replace " + to + ": " + std::strerror(errno));
    fsyncDirectoryOf(in.path);
    ::unlink(packJournalPath(in.path).c_str());
    // What the new table no longer names; it was already unreachable.
    if (!newMemo && in.memo) ::unlink(in.memo->path().c_str());
    if (!index && !indexOld.empty()) ::unlink(indexOld.c_str());
    // The handles get their final paths. The data file still holds the exclusive open lock that
    // was taken while it had its temporary name.
    out.setPath(in.path);
    if (newMemo) newMemo->file().setPath(memoFinal);
    if (progress) progress(100, "Restructured " + name);
    return {std::move(out), std::move(newMemo)};
}

} // namespace trv::dbf
