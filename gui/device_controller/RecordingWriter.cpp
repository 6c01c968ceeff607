/*
 * Writes a recording on a thread of its own while the capture side queues entries. enqueue waits
 * for room, run takes entries in order and writes data, closes the part or opens the next, and
 * emptied buffers go back through takeBuffer. The mutex guards the queue, the counters and the
 * stored error, while the file belongs to the writer thread once that has started. A failure there
 * is kept by fail and comes out of a later enqueue or close. File names are claimed by creating
 * them empty before they are opened for writing.
 */
#include "RecordingWriter.hpp"

#include "UniqueFileName.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/types.hpp>

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

// Gives up after this many taken names: something else is wrong then.
constexpr int kMaxNameNumber = 100000;

[[noreturn]] void throwCannotOpen(const std::string& path)
{
    throw qarn::timing::Error("StreamFileWriter: cannot open " + path, ZR_IO_ERROR);
}

// True when the folder of `base` holds a part file of the recording `base`
// (any "<stem>_partNNN<.suffix>" with at least three digits).
bool anyPartExists(const QString& base)
{
    const QFileInfo info(base);
    const QString prefix = info.completeBaseName() + QStringLiteral("_part");
    const QString tail = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    const QStringList names =
        QDir(info.absolutePath()).entryList({prefix + QLatin1Char('*')}, QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        // The length test demands three digits and keeps mid's count positive. For run.qntime the
        // prefix is run_part and the tail .qntime: run_part002.qntime has 18 characters, just
        // enough, while run_part02.qntime has 17 and is passed over.
        if (!name.endsWith(tail) || name.size() < prefix.size() + tail.size() + 3)
            continue;
        const QString digits = name.mid(prefix.size(), name.size() - prefix.size() - tail.size());
        bool allDigits = true;
        for (const QChar c : digits)
            allDigits = allDigits && c.isDigit();
        if (allDigits)
            return true;
    }
    return false;
}

}  // namespace

QString recordingPartPath(const QString& path, int index)
{
    if (index <= 0)
        return path;
    const QFileInfo info(path);
    // Index 1 gives 002 and index 999 gives 1000: three digits are a minimum, and anyPartExists
    // accepts longer numbers too.
    QString name = info.completeBaseName() + QStringLiteral("_part") +
                   QStringLiteral("%1").arg(index + 1, 3, 10, QLatin1Char('0'));
    if (!info.suffix().isEmpty())
        name += QLatin1Char('.') + info.suffix();
    return QDir(info.absolutePath()).filePath(name);
}

bool claimNewFile(const std::string& path)
{
    // O_EXCL makes the test and the creation one step, so two writers cannot both claim a name; a
    // separate existence check would leave a gap between them.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        throwCannotOpen(path);
    }
    ::close(fd);
    return true;
}

std::string claimRecordingBasePath(const std::string& path)
{
    const QString asked = QString::fromStdString(path);
    for (int n = 1; n <= kMaxNameNumber; ++n) {
        const QString candidate = numberedFileName(asked, n);
        // Checked before the claim, so a name passed over for its parts leaves no empty file
        // behind.
        if (anyPartExists(candidate))
            continue;
        const std::string name = candidate.toStdString();
        if (claimNewFile(name))
            return name;
    }
    throwCannotOpen(path);
}

std::string claimRecordingPartPath(const std::string& path)
{
    const QString asked = QString::fromStdString(path);
    for (int n = 1; n <= kMaxNameNumber; ++n) {
        const std::string name = numberedFileName(asked, n).toStdString();
        if (claimNewFile(name))
            return name;
    }
    throwCannotOpen(path);
}

// ---- AsyncDecodedQntimeWriter ----------------------------------------------

AsyncDecodedQntimeWriter::AsyncDecodedQntimeWriter(const QString& path,
                                                   const qarn::timing::StreamFileHeader& header)
{
    // The thread starts last: a claim or header that fails throws while there is nothing to join,
    // and the fields set before it need no lock.
    const std::string claimed = claimRecordingBasePath(path.toStdString());
    basePath_ = QString::fromStdString(claimed);
    openPartFile(claimed, header);
    currentPath_ = basePath_;
    writtenBytes_ = file.file_bytes;
    thread = std::thread(&AsyncDecodedQntimeWriter::run, this);
}

void AsyncDecodedQntimeWriter::openPartFile(const std::string& claimed, const qarn::timing::StreamFileHeader& header)
{
    try {
        // Through to the disk at once: a full disk fails the start of the
        // recording (or the new part) before the capture shows more tags.
        file.open(claimed, header, true);
    } catch (...) {
        // The claimed name holds no recording, at most part of a header.
        ::unlink(claimed.c_str());
        throw;
    }
}

AsyncDecodedQntimeWriter::~AsyncDecodedQntimeWriter()
{
    // close joins the thread; destroying a std::thread that is still joinable would end the
    // program.
    try {
        close();
    } catch (...) {
        // Reported to whoever called close(); a destructor cannot.
    }
}

void AsyncDecodedQntimeWriter::enqueue(Entry entry)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Runs with the mutex held. A stored error goes first, so the caller learns the cause rather
    // than just that the writer is closed.
    const auto refuse = [this] {
        if (error)
            std::rethrow_exception(error);
        if (stopping)
            throw std::runtime_error("time-tag file writer is closed");
    };
    refuse();
    const std::size_t size = entry.bytes.size();
    // The empty-queue case admits an entry above 256 MiB, which would otherwise wait forever. With
    // 200 MiB queued, an entry of 60 MiB waits, since 260 exceeds the limit.
    spaceAvailable.wait(lock, [&] {
        return error || stopping || queue.empty() ||
               (queue.size() < kMaxQueuedEntries && pendingBytes + size <= kMaxPendingBytes);
    });
    // An error or a close also ends the wait, so the state is tested again before the entry goes
    // in.
    refuse();
    queue.push_back(std::move(entry));
    pendingBytes += size;
    lock.unlock();
    workAvailable.notify_one();
}

void AsyncDecodedQntimeWriter::finishRecording()
{
    // Queued like data, so tags queued earlier still reach the part before it closes.
    Entry entry;
    entry.kind = Entry::FinishRecording;
    enqueue(std::move(entry));
}

void AsyncDecodedQntimeWriter::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            if (error)
                std::rethrow_exception(error);
            return;
        }
        // New entries are refused from here on, but run still writes what is queued unless it
        // fails.
        stopping = true;
    }
    workAvailable.notify_all();
    spaceAvailable.notify_all();
    // Joined without holding the mutex, which run needs to finish. After the join, error no longer
    // changes.
    if (thread.joinable())
        thread.join();
    std::exception_ptr stored;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        stored = error;
    }
    if (stored)
        std::rethrow_exception(stored);
}

void AsyncDecodedQntimeWriter::fail(std::exception_ptr e)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        error = std::move(e);
        stopping = true;
    }
    workAvailable.notify_all();
    spaceAvailable.notify_all();
}

AsyncDecodedQntimeWriter::Progress AsyncDecodedQntimeWriter::progress()
{
    std::lock_guard<std::mutex> lock(mutex);
    return Progress{currentPath_, writtenBytes_};
}

std::vector<uint8_t> AsyncDecodedQntimeWriter::takeBuffer(std::size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        while (!keptBuffers.empty()) {
            // A kept buffer that is too small is freed here rather than put back, so larger ones
            // take its place.
            std::vector<uint8_t> buffer = std::move(keptBuffers.back());
            keptBuffers.pop_back();
            if (buffer.capacity() >= bytes)
                return buffer;
        }
    }
    std::vector<uint8_t> buffer;
    buffer.reserve(bytes);
    return buffer;
}

void AsyncDecodedQntimeWriter::run()
{
    bool partOpen = true;  // the constructor opened the first part
    try {
        for (;;) {
            Entry entry;
            {
                std::unique_lock<std::mutex> lock(mutex);
                workAvailable.wait(lock, [this] { return !queue.empty() || stopping || error; });
                // Reached with an empty queue only when stopping or after an error; entries still
                // queued are written first.
                if (queue.empty()) {
                    lock.unlock();
                    // The last part's buffered data reaches the file here; a
                    // failed flush (a full disk) is the recording's error.
                    if (partOpen) {
                        partOpen = false;
                        file.close();
                    }
                    workAvailable.notify_all();
                    spaceAvailable.notify_all();
                    return;
                }
                entry = std::move(queue.front());
                queue.pop_front();
                pendingBytes -= entry.bytes.size();
            }
            spaceAvailable.notify_all();
            if (beforeEntry)
                beforeEntry(entry);
            switch (entry.kind) {
            case Entry::Data:
                if (partOpen)
                    file.write(entry.bytes.data(), entry.bytes.size());
                // clear keeps the capacity, which is what makes the buffer worth keeping. When
                // kKeptBuffers are already held, it is freed with the entry.
                entry.bytes.clear();
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (partOpen)
                        writtenBytes_ = closedPartsBytes_ + file.file_bytes;
                    if (keptBuffers.size() < kKeptBuffers)
                        keptBuffers.push_back(std::move(entry.bytes));
                }
                break;
            case Entry::OpenPart:
                // The old part is closed before the next name is claimed, so a failed flush leaves
                // no empty new file.
                if (partOpen) {
                    partOpen = false;
                    file.close();
                }
            {
                const std::string claimed = claimRecordingPartPath(entry.path.toStdString());
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // The total so far becomes the base for the new part: with 1000 bytes in
                    // closed parts and 300 in the new file, writtenBytes_ is 1300.
                    closedPartsBytes_ = writtenBytes_;
                }
                openPartFile(claimed, entry.header);
                partOpen = true;
                // Path and bytes change under one lock and after the open succeeded, so progress
                // does not name a part that could not be opened.
                std::lock_guard<std::mutex> lock(mutex);
                currentPath_ = QString::fromStdString(claimed);
                writtenBytes_ = closedPartsBytes_ + file.file_bytes;
                break;
            }
            default:
                if (partOpen) {
                    partOpen = false;
                    file.close();
                }
                break;
            }
        }
    } catch (...) {
        // An exception leaving the thread function would end the program. Entries still queued
        // stay unwritten.
        fail(std::current_exception());
    }
}

}  // namespace qarn::zandrel::gui
