/*
 * Keeps a table of units by USB port in step with a polled device listing and serves the new ones,
 * each on its own thread, while slots are free. A unit's thread does not touch that table: it
 * leaves phases and its end in two mutex-guarded lists and emits a signal, and the station's
 * thread takes them up through queued connections. Outcomes are appended to the record file before
 * they are told; a record that cannot be written waits in memory and holds back further units
 * until it is written. start() must succeed first; after stop(), the last unit to end brings the
 * closing summary and finished().
 */
#include "flash/station.h"

#include "device/accessadvice.h"
#include "device/devicediscovery.h"
#include "device/workarea.h"
#include "device/writemarker.h"
#include "engine/stopflag.h"
#include "flash/logport.h"
#include "flash/stepreporter.h"
#include "flash/unitflow.h"
#include "records/recordfile.h"
#include "threads/handoverlocker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>

namespace {

// What the operator reads of a unit: its line and its JSON object, with the note that its
// record waits for the disk when it could not be written yet.
void tell(StepReporter &reporter, const UnitRecord &record, const QString &record_error)
{
    QJsonObject object = record.to_json();
    // These two fields go only into the object told to the reader, not into the record itself, so
    // a record written late looks like one written at once.
    if (!record_error.isEmpty()) {
        object.insert(QStringLiteral("record_waiting"), true);
        object.insert(QStringLiteral("record_error"), record_error);
    }
    reporter.notice(QStringLiteral("result"), record.summary(record_error), object);
}

// A record as its JSON line, harmless on a terminal: JSON escapes the control characters below
// 0x20 itself, and DEL and the C1 ones are written as \u escapes too (the same value).
QByteArray json_line(const UnitRecord &record)
{
    const QString text
        = QString::fromUtf8(QJsonDocument(record.to_json()).toJson(QJsonDocument::Compact));
    QString line;
    for (const QChar c : text) {
        if (c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0))
            line += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            line += c;
    }
    return line.toUtf8();
}

} // namespace

Station::Station(const FlowSettings &settings, int slot_count, StepReporter &reporter,
                 const StopFlag &stop, RecordFile &records, QObject *parent)
    : QObject(parent), m_settings(settings), m_slot_count(slot_count), m_reporter(reporter),
      m_stop(stop), m_records(records)
{
    connect(&m_timer, &QTimer::timeout, this, &Station::poll);
    // Both signals are emitted from the units' threads. The queued connection moves the work to
    // the station's thread, the one that uses m_units, m_queue and the counts, which have no lock
    // of their own.
    connect(this, &Station::unit_ending, this, &Station::take_endings, Qt::QueuedConnection);
    connect(this, &Station::phase_posted, this, &Station::take_phases, Qt::QueuedConnection);
}

bool Station::start()
{
    // Read before the records of interrupted writes are appended below, so m_before_restart holds
    // what the file held before this start added to it.
    read_earlier_records();
    // Told before the first listing, which a hung tool can hold for a while.
    m_reporter.notice(QStringLiteral("station"),
                      QStringLiteral("station %1: serving up to %2 units at a time; records in %3")
                          .arg(m_settings.station_name)
                          .arg(m_slot_count)
                          .arg(QDir::toNativeSeparators(m_records.path())),
                      { { QStringLiteral("station"), m_settings.station_name },
                        { QStringLiteral("slots"), m_slot_count },
                        { QStringLiteral("record"), m_records.path() },
                        { QStringLiteral("state"), QStringLiteral("started") } });
    for (const InterruptedWrite &write : work_dir.interruptedWrites())
        record(interrupted_write_record(m_settings, write));
    // Only shows whether the tool can be run: the devices it lists are not used, as the first poll
    // lists again. A failure while a stop is under way is not blamed on the tool.
    const PortListing listing = list_device_ports();
    if (listing.exit_code != 0 && !m_stop.requested() && !tool_runs_cancelled()) {
        // Makes finish_if_idle() return early, so a stop() after a failed start tells no summary
        // and emits no finished().
        m_closed = true;
        m_reporter.ended(Outcome::tool_not_runnable, listing.failure());
        return false;
    }
    // The interval is read here once; setting poll_interval_ms after start() has no effect. The
    // single shot below gives the first poll as soon as the event loop runs, without waiting out
    // an interval.
    m_timer.start(poll_interval_ms);
    QTimer::singleShot(0, this, &Station::poll);
    return true;
}

void Station::stop()
{
    // Set before finish_if_idle(), which does nothing without it. With no unit being served, the
    // summary and finished() come within this call; otherwise the last unit_ended() brings them.
    // The queue is dropped, so waiting units are left unserved.
    m_stopping = true;
    m_timer.stop();
    m_queue.clear();
    finish_if_idle();
}

int Station::exit_code() const
{
    // Unwritten records outweigh an interrupted unit when both apply.
    if (!m_unwritten.isEmpty())
        return exit_code_of(Outcome::record_failed);
    return m_cut_short ? exit_code_of(Outcome::interrupted) : 0;
}

void Station::bus_changed()
{
    // Changes that come while a listing runs make one listing after it, not one each.
    if (m_poll_soon || m_stopping)
        return;
    m_poll_soon = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the poll, not after it, so that a change arriving while the listing runs
        // can still ask for another one.
        m_poll_soon = false;
        poll();
    });
}

void Station::poll()
{
    // Before the listing, so that once the last waiting record is written, serve_waiting() at the
    // end of this same poll can start units again.
    retry_waiting_records();
    const PortListing listing = list_device_ports();
    // The stop may have come while the listing ran; nothing new is queued or recorded after it.
    if (m_stopping || m_stop.requested())
        return;
    // A failed listing must not be compared with m_units: its missing devices would look
    // unplugged, and units already served would be served again at the next good listing.
    if (listing.exit_code != 0) {
        qInfo() << "Listing failed with" << listing.exit_code << "; trying again";
        return;
    }
    // Units gone from the listing: waiting ones are dropped, served ones forgotten, so the next
    // plug-in is served again; a unit being served is its worker's business (it restarts).
    // A unit at a new address was plugged in again since it was seen: a new plug-in.
    for (auto unit = m_units.begin(); unit != m_units.end();) {
        const ListedDevice *listed = listing.at(unit.key());
        // A unit served at port 1-4 with address 12 and now listed there with 15 is erased here
        // and added as a new one by the next loop of this same poll, even though no listing ever
        // showed the port empty.
        const bool replugged = listed && listed->devnum != unit->device.devnum;
        if (unit->state != UnitState::serving && (!listed || replugged)) {
            // Bus addresses can come round again: without this, a later plug-in that happened to
            // get the old address could match the earlier record and be left unserved.
            m_before_restart.remove(unit.key());
            m_queue.removeAll(unit.key());
            emit unit_gone(unit.key());
            // Attempt number and last outcome go with the entry, so the next plug-in starts at
            // attempt 1.
            unit = m_units.erase(unit);
        } else {
            ++unit;
        }
    }
    for (const ListedDevice &device : listing.devices) {
        // An incomplete device is passed over without being remembered, so later polls look at it
        // again. A port already in the table keeps its state, which is what leaves a served unit
        // alone.
        if (!device.complete() || m_units.contains(device.port_path))
            continue;
        if (served_before(device)) {
            // Entered without an outcome (has_outcome stays false), by which retry() knows that
            // this run has not served it.
            m_units.insert(device.port_path, { device, UnitState::served });
            tell_served_before(device);
            continue;
        }
        m_units.insert(device.port_path, { device, UnitState::waiting });
        m_queue.append(device.port_path);
        emit unit_waiting(device.port_path, device.serial);
    }
    // An unopenable device is listed by its bus address alone; each one that appears gets its
    // record, with the port sysfs gives for that address.
    QList<int> earlier = m_denied;
    QList<int> appeared;
    // removeOne() takes out a single match, so equal entries are counted rather than merged: with
    // 7 and -1 before and 7, -1, -1 now, one -1 is left over and counts as appeared.
    for (const int devnum : listing.denied_devnums) {
        if (!earlier.removeOne(devnum))
            appeared << devnum;
    }
    // Replaced as a whole, so an address that leaves the listing and returns later counts as new
    // again.
    m_denied = listing.denied_devnums;
    if (!appeared.isEmpty()) {
        m_reporter.notice(QStringLiteral("access"),
                          QStringLiteral("ACCESS DENIED to %1 device(s) in their bootloader; %2")
                              .arg(appeared.size())
                              .arg(access_denied_step()),
                          { { QStringLiteral("outcome"), name_of(Outcome::access_denied) },
                            { QStringLiteral("result"), QStringLiteral("FAIL") },
                            { QStringLiteral("devices"), int(appeared.size()) } });
        for (const int devnum : appeared)
            record(unserved_unit_record(
                m_settings, Outcome::access_denied,
                QStringLiteral("the device cannot be opened ") + access_denied_advice(), devnum));
    }
    // Told once while it stays: it is no unit, and never taken for one.
    if (listing.unreadable > 0 && !m_unreadable)
        m_reporter.notice(QStringLiteral("unreadable"), unreadable_device_text(),
                          { { QStringLiteral("outcome"), name_of(Outcome::device_error) },
                            { QStringLiteral("result"), QStringLiteral("FAIL") } });
    // Falls back to false once no such device is listed, so that the next one is told again.
    m_unreadable = listing.unreadable > 0;
    serve_waiting();
}

void Station::serve_waiting()
{
    // A unit served while records cannot be written would leave no trace. Units at a slot the
    // operator paused or took out of service keep waiting there.
    for (int index = 0; !m_stopping && m_unwritten.isEmpty() && m_serving < m_slot_count
         && index < m_queue.size();) {
        // serve() raises m_serving, and takeAt() moves the next port into the same index, so the
        // index advances only past a port out of service, which keeps its place. With one free
        // slot and a queue of A (paused), B, C, B is served and A, C remain in that order.
        if (in_service(m_queue.at(index)))
            serve(m_queue.takeAt(index));
        else
            ++index;
    }
}

void Station::serve(const QString &port_path)
{
    Unit &unit = m_units[port_path];
    // While this state holds, poll() neither erases the entry nor queues the port again, so
    // unit_ended() is sure to find the unit with its thread.
    unit.state = UnitState::serving;
    // Numbered across the whole station, so two services at the same port never share a number;
    // tell_phase() relies on this to drop phases of an earlier one.
    unit.service = ++m_services;
    ++m_serving;
    // Copied here on the station's thread, because the unit's thread must not read m_units while
    // the station may be changing it.
    const ListedDevice device = unit.device;
    const int attempt = unit.attempt;
    // A retry leaves has_outcome and outcome as the previous attempt set them, so they still
    // describe that attempt here. A first attempt never counts as following a failed write.
    const bool after_failed_write
        = attempt > 1 && unit.has_outcome && unit.outcome == Outcome::write_failed;
    const int service = unit.service;
    QThread *thread = QThread::create([this, device, attempt, after_failed_write, service] {
        const LogPort named(device.port_path);
        UnitFlow flow(device, m_settings, m_reporter, m_stop);
        flow.after_failed_write(after_failed_write);
        flow.watch([this, port = device.port_path, service](const QString &phase, int percent) {
            {
                // The lock covers the append alone and is released before the signal goes out, so
                // the station finds the entry in place when it takes up the signal.
                HandoverLocker lock(&m_phases_mutex);
                m_phases.append({ port, service, phase, percent });
            }
            emit phase_posted();
        });
        UnitRecord result = flow.run();
        // Taken from the flow rather than from the copy made at the start, as the address may
        // change while the unit is served. served_before() compares this number after a restart.
        result.devnum = flow.device().devnum;
        result.attempt = attempt;
        if (m_reporter.reader_left())
            result.exit_code = exit_reader_left;
        // On disk before the operator hears of it and before the slot is given to another unit.
        const bool kept = m_records.append(result);
        const QString error = kept ? QString() : m_records.lastError();
        if (!kept)
            qCritical().noquote() << "Could not write the record to" << m_records.path() << ":"
                                  << error;
        tell(m_reporter, result, error);
        const UnitRecord &told = result;
        {
            // Put in the list before unit_ending is emitted, which has to stay the thread's last
            // step: unit_ended() waits for this thread to finish.
            HandoverLocker lock(&m_endings_mutex);
            m_endings << Ending { flow.device(), result, told, kept, error };
        }
        emit unit_ending();
    });
    unit.thread = thread;
    thread->start();
}

void Station::tell_phase(const QString &port_path, int service, const QString &phase, int percent)
{
    // The ends of several units are taken up together: a phase posted before its unit's end
    // may arrive after it, and would show a finished unit as still in that phase.
    const auto unit = m_units.constFind(port_path);
    // The service number covers a port that is being served again: if service 3 ended there and a
    // retry runs as service 5, a late phase of 3 finds the unit in state serving but is dropped by
    // its number.
    if (unit == m_units.constEnd() || unit->state != UnitState::serving || unit->service != service)
        return;
    emit unit_phase(port_path, phase, percent);
}

void Station::take_phases()
{
    QList<PostedPhase> phases;
    {
        HandoverLocker lock(&m_phases_mutex);
        // Swapping empties the list in one step, so the units' threads are hardly held up and the
        // signals below go out without the lock. One call may take the phases of several posts;
        // the calls still queued then find nothing, which is harmless.
        phases.swap(m_phases);
    }
    for (const PostedPhase &posted : qAsConst(phases))
        tell_phase(posted.port_path, posted.service, posted.phase, posted.percent);
}

void Station::take_endings()
{
    // Takes one end at a time and lets go of the lock before unit_ended(), which waits for a
    // thread and may start others; held meanwhile, it would block each unit's thread trying to
    // leave its end. An end can be taken before its own signal arrives, whose call then finds the
    // list empty.
    for (;;) {
        Ending ending;
        {
            HandoverLocker lock(&m_endings_mutex);
            if (m_endings.isEmpty())
                return;
            ending = m_endings.takeFirst();
        }
        unit_ended(ending);
    }
}

void Station::unit_ended(const Ending &ending)
{
    const ListedDevice &device = ending.device;
    const UnitRecord &record = ending.record;
    const UnitRecord &told = ending.told;
    const bool kept = ending.kept;
    const Outcome outcome = record.outcome;
    // Gives the slot back, so that serve_waiting() at the end of this method can fill it.
    --m_serving;
    Unit &unit = m_units[device.port_path];
    unit.state = UnitState::served;
    unit.has_outcome = true;
    unit.outcome = outcome;
    // Its address as last seen: another one at the port later is a new plug-in.
    unit.device = device;
    // Its last step was to post this call, so it ends at once.
    unit.thread->wait();
    joined_thread(unit.thread);
    delete unit.thread;
    unit.thread = nullptr;
    if (outcome == Outcome::interrupted)
        m_cut_short = true;
    // The unit counts as its line told it; a record that waits is written once it can be.
    count(record);
    // The unit's thread has already tried to write this record, so keep() is not used here: it
    // would count it twice and might append it again. It joins m_unwritten before serve_waiting()
    // below, which then starts no unit.
    if (!kept) {
        m_unwritten.append(record);
        tell_records_blocked(ending.record_error);
    }
    emit unit_served(told);
    serve_waiting();
    finish_if_idle();
}

void Station::record(const UnitRecord &record)
{
    // For records made on the station's thread without a unit's thread: interrupted writes found
    // at the start and devices that cannot be opened.
    UnitRecord kept = record;
    if (m_reporter.reader_left())
        kept.exit_code = exit_reader_left;
    // keep() runs first, so the record is on disk, or known to be waiting, before it is told. When
    // others already wait, keep() does not try the file, and the error told is the one left by an
    // earlier attempt.
    tell(m_reporter, kept, keep(kept) ? QString() : m_records.lastError());
}

void Station::count(const UnitRecord &record)
{
    // Called once for each record, by keep() or unit_ended(), whether or not it reached the disk.
    // retry_waiting_records() must not call it, or late records would count twice.
    ++m_outcomes[record.outcome];
    m_unit_tally.add(record);
    emit tally_changed(m_outcomes);
    emit units_changed(m_unit_tally);
}

bool Station::keep(const UnitRecord &record)
{
    count(record);
    // While older records wait, a new one is queued behind them without trying the file, so that
    // it does not overtake them.
    if (m_unwritten.isEmpty() && m_records.append(record))
        return true;
    // Nothing waiting at this point means the append above was tried and failed: the log gets the
    // first failure, not a line for each record that then joins the queue.
    if (m_unwritten.isEmpty())
        qCritical().noquote() << "Could not write the record to" << m_records.path() << ":"
                              << m_records.lastError();
    m_unwritten.append(record);
    tell_records_blocked(m_records.lastError());
    return false;
}

void Station::retry_waiting_records()
{
    int written = 0;
    // A record leaves the list only after its append succeeded, and the loop ends at the first
    // failure, so none is lost and the order holds. If two of three are written, the notice says 2
    // written late and that others still wait, and service stays held.
    while (!m_unwritten.isEmpty() && m_records.append(m_unwritten.first())) {
        m_unwritten.removeFirst();
        ++written;
    }
    // Runs at each poll, so a try that wrote nothing stays silent rather than repeating itself
    // several times a second.
    if (written == 0)
        return;
    tell_records_blocked(m_unwritten.isEmpty() ? QString() : m_records.lastError());
    m_reporter.notice(
        QStringLiteral("records"),
        QStringLiteral("records can be written again: %1 written late%2")
            .arg(written)
            .arg(m_unwritten.isEmpty() ? QString() : QStringLiteral(", others still wait")),
        { { QStringLiteral("written_late"), written },
          { QStringLiteral("waiting"), int(m_unwritten.size()) } });
}

void Station::tell_records_blocked(const QString &error)
{
    QStringList ports;
    for (const UnitRecord &record : qAsConst(m_unwritten))
        ports << record.port_path;
    // The view tells a block by its reason: one is always given.
    const QString reason = error.isEmpty() ? QStringLiteral("no reason given") : error;
    emit records_blocked(m_unwritten.isEmpty() ? QString() : reason, ports);
}

QString Station::save_waiting_records() const
{
    QByteArray lines;
    for (const UnitRecord &record : m_unwritten)
        lines += json_line(record) + '\n';
    // In full, so that the record can be put into the file by hand; even when no other file
    // can be made.
    for (const QByteArray &line : lines.split('\n')) {
        // Each record ends in a newline, so the split yields an empty last piece, skipped here.
        // JSON escapes newlines within strings, so no record is torn in two.
        if (!line.isEmpty())
            std::fprintf(stderr, "velkora-flash: record not written: %s\n", line.constData());
    }
    std::fflush(stderr);
    const QString name
        = QStringLiteral("velkora-flash-unwritten-%1-%2.jsonl")
              .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")))
              .arg(QCoreApplication::applicationPid());
    // The temporary directory is tried first, then the home directory. NewOnly refuses a name that
    // exists, so no earlier file is overwritten.
    for (const QString &directory : { QDir::tempPath(), QDir::homePath() }) {
        QFile file(QDir(directory).filePath(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            continue;
        const bool written = file.write(lines) == lines.size() && file.flush();
        file.close();
        // Checked after close(), which can itself fail. Only a file holding every byte is
        // reported; a partial one is removed and the next directory tried.
        if (written && file.error() == QFileDevice::NoError)
            return file.fileName();
        file.remove();
    }
    return QString();
}

void Station::read_earlier_records()
{
    QString error;
    RecordFile::for_each_record(
        m_records.path(),
        [this](const QJsonObject &object) {
            UnitRecord record;
            // insert() replaces what the port had, so the last record read for a port stands.
            // Records without a port could not be matched to a device and are skipped.
            if (UnitRecord::from_json(object, &record) && !record.port_path.isEmpty())
                m_before_restart.insert(record.port_path, record);
            return true;
        },
        nullptr, &error);
}

bool Station::served_before(const ListedDevice &device) const
{
    // Any other outcome counts as served, a failure too: after a restart a failed unit has to be
    // plugged in again. The check for devnum >= 0 keeps a record without a bus address from
    // matching anything.
    const auto last = m_before_restart.constFind(device.port_path);
    // Cut short by a stop, the unit was not served; a record of another image, or of a unit
    // plugged in again since (a new bus address), is of another service.
    return last != m_before_restart.constEnd() && last->outcome != Outcome::interrupted
        && last->devnum >= 0 && last->devnum == device.devnum && last->serial == device.serial
        && last->image_sha256 == m_settings.image_sha256;
}

void Station::tell_served_before(const ListedDevice &device)
{
    const UnitRecord &last = m_before_restart.value(device.port_path);
    m_reporter.notice(QStringLiteral("served_before"),
                      QStringLiteral("%1 serial %2: served before the restart (%3 %4); plug it in "
                                     "again to serve it anew")
                          .arg(m_settings.slot_names.label(device.port_path), device.serial,
                               result_text(last.outcome), name_of(last.outcome)),
                      { { QStringLiteral("port"), device.port_path },
                        { QStringLiteral("slot"), m_settings.slot_names.label(device.port_path) },
                        { QStringLiteral("serial"), device.serial },
                        { QStringLiteral("outcome"), name_of(last.outcome) },
                        { QStringLiteral("record_id"), last.record_id } });
    emit unit_served_before(device.port_path, device.serial);
}

void Station::finish_if_idle()
{
    // A second stop (another signal, the reader leaving) finds the summary told already.
    if (!m_stopping || m_serving > 0 || m_closed)
        return;
    // Set before any signal goes out, so that a stop() called in answer to one of them does not
    // tell the summary a second time.
    m_closed = true;
    // A last try before the records that still wait are given up to other places.
    retry_waiting_records();
    emit closing();
    // Already current units were neither written nor failed: they are counted apart and left
    // out of the yield, done / (done + failed).
    int failed_units = 0;
    QStringList counts;
    QJsonObject by_outcome;
    // These totals count records, not units: one that fails and then passes on a retry adds 1
    // failed and 1 done, a yield of 50.0 %. The figures by unit come from m_unit_tally.
    for (auto count = m_outcomes.cbegin(); count != m_outcomes.cend(); ++count) {
        if (!passed(count.key()) && count.key() != Outcome::interrupted)
            failed_units += count.value();
        counts << QStringLiteral("%1 %2").arg(name_of(count.key())).arg(count.value());
        by_outcome.insert(name_of(count.key()), count.value());
    }
    const int done = m_outcomes.value(Outcome::done);
    const int current = m_outcomes.value(Outcome::already_current);
    const int interrupted = m_outcomes.value(Outcome::interrupted);
    QString text = QStringLiteral("station %1 stopped: %2 passed, %3 already current, %4 failed")
                       .arg(m_settings.station_name)
                       .arg(done)
                       .arg(current)
                       .arg(failed_units);
    if (interrupted > 0)
        text += QStringLiteral(", %1 interrupted").arg(interrupted);
    if (!counts.isEmpty())
        text += QStringLiteral(" (") + counts.join(QStringLiteral(", ")) + QLatin1Char(')');
    QJsonArray waiting_serials;
    QJsonValue waiting_file = QJsonValue::Null;
    if (!m_unwritten.isEmpty()) {
        QStringList serials;
        for (const UnitRecord &record : qAsConst(m_unwritten)) {
            serials << (record.serial.isEmpty() ? QStringLiteral("(no serial)") : record.serial);
            waiting_serials << record.serial;
        }
        const QString saved = save_waiting_records();
        // The path and the serials go in through one arg() call, which fills both at once: a %1
        // inside the path is not taken for a place to fill.
        text += QStringLiteral("; %1 record(s) still waiting, not written to %2: serial %3; "
                               "written to standard error")
                    .arg(m_unwritten.size())
                    .arg(QDir::toNativeSeparators(m_records.path()),
                         serials.join(QStringLiteral(", ")));
        if (!saved.isEmpty()) {
            text += QStringLiteral(" and to ") + saved;
            waiting_file = saved;
        }
    }
    QJsonValue yield_percent = QJsonValue::Null;
    // Without this test a run with only already current or interrupted units would divide by zero;
    // its yield is null in the JSON. With 8 done and 2 failed it is 100.0 * 8 / 10 = 80.0.
    if (done + failed_units > 0) {
        yield_percent = 100.0 * done / (done + failed_units);
        text += QStringLiteral("; yield %1 %").arg(yield_percent.toDouble(), 0, 'f', 1);
    } else {
        text += QStringLiteral("; no yield (nothing written or failed)");
    }
    text += QStringLiteral("; ") + m_unit_tally.text();
    // A negative percentage from the tally is passed on as null rather than as a number.
    const auto percent_value = [](double percent) {
        return percent < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(percent);
    };
    m_reporter.notice(
        QStringLiteral("station"), text,
        { { QStringLiteral("station"), m_settings.station_name },
          { QStringLiteral("passed"), done },
          { QStringLiteral("already_current"), current },
          { QStringLiteral("failed"), failed_units },
          { QStringLiteral("interrupted"), interrupted },
          { QStringLiteral("yield_percent"), yield_percent },
          { QStringLiteral("units"), m_unit_tally.units() },
          { QStringLiteral("attempts"), m_unit_tally.attempts() },
          { QStringLiteral("first_pass_yield_percent"),
            percent_value(m_unit_tally.first_pass_percent()) },
          { QStringLiteral("final_yield_percent"), percent_value(m_unit_tally.final_percent()) },
          { QStringLiteral("outcomes"), by_outcome },
          { QStringLiteral("records_waiting"), int(m_unwritten.size()) },
          { QStringLiteral("records_waiting_serials"), waiting_serials },
          { QStringLiteral("records_waiting_file"), waiting_file },
          { QStringLiteral("state"), QStringLiteral("stopped") } });
    // Last, so that whoever ends the program on this signal does so after the summary has been
    // told.
    emit finished();
}

QString Station::state_name(SlotState state)
{
    switch (state) {
    case SlotState::ready:
        return QStringLiteral("ready");
    case SlotState::paused:
        return QStringLiteral("paused");
    case SlotState::out:
        return QStringLiteral("out of service");
    }
    return QString();
}

QString Station::port_named(const QString &slot) const
{
    if (slot.isEmpty())
        return QString();
    // Tried in a fixed order: a known port path, the label of a known port, the configured names,
    // and finally the shape of a port path. A name that is both a known port path and another
    // port's label therefore means the port path.
    if (m_units.contains(slot) || m_slot_states.contains(slot))
        return slot;
    for (auto unit = m_units.cbegin(); unit != m_units.cend(); ++unit) {
        if (m_settings.slot_names.label(unit.key()) == slot)
            return unit.key();
    }
    for (auto state = m_slot_states.cbegin(); state != m_slot_states.cend(); ++state) {
        if (m_settings.slot_names.label(state.key()) == slot)
            return state.key();
    }
    const QString port = m_settings.slot_names.port_of(slot);
    if (!port.isEmpty())
        return port;
    // A port path no unit has appeared at yet: a slot may be taken out before it is used.
    static const QRegularExpression port_path(QStringLiteral("^\\d+-\\d+(\\.\\d+)*$"));
    // 2-1 and 1-4.2 are taken as they stand; 3 or 1-4. name no port and give an empty string.
    return port_path.match(slot).hasMatch() ? slot : QString();
}

void Station::command(const QString &line)
{
    const QString text = line.trimmed();
    if (text.isEmpty())
        return;
    const int space = text.indexOf(QLatin1Char(' '));
    const QString verb = space < 0 ? text : text.left(space);
    // Everything after the first space is the slot, so labels may contain spaces: "pause left bay"
    // gives the verb pause and the slot "left bay".
    const QString slot = space < 0 ? QString() : text.mid(space + 1).trimmed();
    static const QStringList verbs = { QStringLiteral("retry"), QStringLiteral("pause"),
                                       QStringLiteral("resume"), QStringLiteral("out") };
    if (!verbs.contains(verb)) {
        told_command(verb, slot, QString(),
                     QStringLiteral("unknown command (retry, pause, resume or out, and a slot)"));
        return;
    }
    const QString port = port_named(slot);
    if (port.isEmpty()) {
        told_command(verb, slot, QString(),
                     slot.isEmpty() ? QStringLiteral("no slot named")
                                    : QStringLiteral("no such slot"));
        return;
    }
    if (m_stopping) {
        told_command(verb, slot, port, QStringLiteral("the station is stopping"));
        return;
    }
    if (verb == QLatin1String("retry")) {
        // retry() runs before told_command() is entered, so the notice reads the raised attempt
        // number from m_units, and unit_waiting is emitted before the notice.
        told_command(verb, slot, port, retry(port));
        return;
    }
    const SlotState state = verb == QLatin1String("pause") ? SlotState::paused
        : verb == QLatin1String("out")                     ? SlotState::out
                                                           : SlotState::ready;
    m_slot_states.insert(port, state);
    told_command(verb, slot, port, QString());
    emit slot_state_changed(port, state);
    // Matters after a resume, when a unit kept waiting at the slot may start at once. After pause
    // or out, the units at that slot stay in the queue.
    serve_waiting();
}

QString Station::retry(const QString &port_path)
{
    if (!in_service(port_path))
        return QStringLiteral("the slot is %1; resume it first")
            .arg(state_name(m_slot_states.value(port_path)));
    const auto unit = m_units.find(port_path);
    if (unit == m_units.end())
        return QStringLiteral("no unit at the slot");
    if (unit->state != UnitState::served)
        return QStringLiteral("its unit is being served or waits");
    if (!unit->has_outcome)
        return QStringLiteral("its unit was served before the restart; plug it in again");
    if (passed(unit->outcome) || unit->outcome == Outcome::interrupted)
        return QStringLiteral("its last unit ended %1: nothing failed").arg(name_of(unit->outcome));
    // The same unit, still there: not another one plugged in meanwhile.
    const PortListing listing = list_device_ports();
    // Lists anew rather than trusting the last poll, since the unit may have been swapped after
    // it. A failed listing is treated like a missing unit, so the retry is refused.
    const ListedDevice *listed = listing.exit_code == 0 ? listing.at(port_path) : nullptr;
    if (!listed || !listed->complete())
        return QStringLiteral("its unit %1 is no longer in its bootloader there")
            .arg(unit->device.serial);
    if (listed->serial != unit->device.serial || listed->devnum != unit->device.devnum)
        return QStringLiteral("another unit (or the same one plugged in again) is there now");
    // The outcome of the failed attempt is left in place, because serve() looks at it to tell the
    // flow about a failed write.
    ++unit->attempt;
    unit->state = UnitState::waiting;
    unit->device = *listed;
    // Goes ahead of the units already waiting. The retry counts as accepted even if no slot is
    // free or records are blocked; the unit then waits at the head of the queue.
    m_queue.prepend(port_path);
    emit unit_waiting(port_path, listed->serial);
    serve_waiting();
    return QString();
}

void Station::told_command(const QString &verb, const QString &slot, const QString &port,
                           const QString &refused)
{
    // Without a port there is no label to look up, so the operator gets back the name as typed.
    const QString label = port.isEmpty() ? slot : m_settings.slot_names.label(port);
    QString text;
    if (!refused.isEmpty()) {
        text = QStringLiteral("command %1 %2 refused: %3").arg(verb, label, refused);
    } else if (verb == QLatin1String("retry")) {
        text = QStringLiteral("%1 serial %2: retried, attempt %3")
                   .arg(label, m_units.value(port).device.serial)
                   .arg(m_units.value(port).attempt);
    } else {
        text = QStringLiteral("%1: %2").arg(label, state_name(m_slot_states.value(port)));
    }
    QJsonObject fields { { QStringLiteral("command"), verb },
                         { QStringLiteral("slot"), label },
                         { QStringLiteral("port"), port },
                         { QStringLiteral("accepted"), refused.isEmpty() } };
    // Exactly one of reason, attempt and state is added: the reason when refused, the new attempt
    // number after a retry, the slot's state after the other verbs.
    if (!refused.isEmpty())
        fields.insert(QStringLiteral("reason"), refused);
    else if (verb == QLatin1String("retry"))
        fields.insert(QStringLiteral("attempt"), m_units.value(port).attempt);
    else
        fields.insert(QStringLiteral("state"), state_name(m_slot_states.value(port)));
    qInfo().noquote() << "Operator:" << text;
    m_reporter.notice(QStringLiteral("command"), text, fields);
}
