#include "window/store_reader.h"

#include <QRunnable>

namespace marvolane {

StoreReader::StoreReader(QObject* parent) : QObject(parent) {
    // One thread: reads run in the order they were asked.
    pool_.setMaxThreadCount(1);
    pool_.setExpiryTimeout(-1);
}

StoreReader::~StoreReader() { pool_.waitForDone(); }

void StoreReader::post(std::function<void()> job) { pool_.start(std::move(job)); }

void StoreReader::wait_idle() { pool_.waitForDone(); }

}  // namespace marvolane
