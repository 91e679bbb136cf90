/*
 * Composes one record out of the agent's own fields and what the source callbacks return, and has
 * it written as JSON in the background. Changed stamps the time and pokes the throttle; the
 * throttle's task calls write, which takes a fresh snapshot, so the file holds the state at the
 * time of writing, not of the poke. The mutex covers the agent fields and the path, and is
 * released before a source, the throttle or the file is touched.
 */
#include "status/recorder.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "status/record_file.h"
#include "status/throttle.h"
#include "utils/log.h"
#include "utils/utc_time.h"

namespace vmtools::status {

struct Recorder::state {
  state(Identity who, Sources from, std::chrono::nanoseconds writeGap)
      : sources(std::move(from)), writer(writeGap, [this] { write(); }) {
    agent.Version = std::move(who.Version);
    agent.Mode = std::move(who.Mode);
    agent.Pid = ::getpid();
    agent.StartedAt = utils::UtcNow();
    agent.UpdatedAt = agent.StartedAt;
  }

  Record snapshot() const {
    Record r;
    {
      // Held for the copy only: a subsystem may call Changed under its own lock, and a source that
      // needs that lock would deadlock if it ran under this one. The parts are thus taken one
      // after another, not at a single instant.
      std::lock_guard lock(mutex);
      r.Agent = agent;
    }
    if (sources.Host) {
      r.Host = sources.Host();
    }
    if (sources.MetadataService) {
      r.MetadataService = sources.MetadataService();
    }
    if (sources.Provisioning) {
      provisioning::ProvisioningRecord provisioned = sources.Provisioning();
      r.Mounts = std::move(provisioned.Mounts);
      r.Repartition = std::move(provisioned.Repartition);
    }
    if (sources.Userdata) {
      r.Userdata = sources.Userdata();
    }
    return r;
  }

  // Runs in the writer's task, one write at a time.
  void write() {
    std::string target;
    {
      std::lock_guard lock(mutex);
      target = path;
    }
    auto written = WriteRecordFile(target, WriteJSON(snapshot()));
    // Said once, not at every change, until a write succeeds again.
    if (!written && !failing.exchange(true)) {
      utils::Logf("Failed to write the status record: {}", written.error().Text());
    } else if (written) {
      failing.store(false);
    }
  }

  const Sources sources;
  mutable std::mutex mutex;
  // Guarded by mutex.
  AgentRecord agent;
  std::string path;

  std::atomic<bool> failing{false};
  // Last, so that it is destroyed first: its destructor waits for the write in progress, which
  // reads the members above.
  writeThrottle writer;
};

Recorder::Recorder(Identity identity, Sources sources, std::chrono::nanoseconds writeGap)
    : shared(std::make_unique<state>(std::move(identity), std::move(sources), writeGap)) {}

Recorder::~Recorder() = default;

void Recorder::Changed() {
  {
    std::lock_guard lock(shared->mutex);
    shared->agent.UpdatedAt = utils::UtcNow();
    // Without a path there is nothing to write, but the new time still shows in Snapshot.
    if (shared->path.empty()) {
      return;
    }
  }
  shared->writer.Poke();
}

void Recorder::WriteTo(std::string path) {
  {
    std::lock_guard lock(shared->mutex);
    shared->path = std::move(path);
  }
  Changed();
}

Record Recorder::Snapshot() const { return shared->snapshot(); }

void Recorder::Flush() { shared->writer.Flush(); }

}  // namespace vmtools::status
