#pragma once
// Short read-only questions to the store (and the other slow sources a view shows: settings,
// counters, mail readiness) asked on a thread of their own, answered on the user-interface
// thread. Unlike the busy runner it never refuses: reads queue up and run in order.
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace marvolane {

class StoreReader : public QObject {
    Q_OBJECT
public:
    explicit StoreReader(QObject* parent = nullptr);
    ~StoreReader() override;

    // Runs `read` off the user-interface thread; `done` gets its value, `failed` its error text
    // (both on this object's thread; neither runs once the reader is gone).
    template <typename T>
    void read(std::function<T()> read, std::function<void(T)> done, std::function<void(const std::string&)> failed = {});
    // Waits until every queued read has run (tests, shutdown).
    void wait_idle();

private:
    void post(std::function<void()> job);
    QThreadPool pool_;
};

template <typename T>
void StoreReader::read(std::function<T()> read, std::function<void(T)> done,
                       std::function<void(const std::string&)> failed) {
    QPointer<StoreReader> self(this);
    post([self, read = std::move(read), done = std::move(done), failed = std::move(failed)] {
        auto value = std::make_shared<std::optional<T>>();
        auto error = std::make_shared<std::string>();
        try {
            value->emplace(read());
        } catch (const std::exception& e) {
            *error = e.what();
        } catch (...) {
            *error = "unknown error";
        }
        if (!self) return;
        QMetaObject::invokeMethod(self, [self, value, error, done, failed] {
            if (!self) return;
            if (*value) {
                if (done) done(std::move(**value));
            } else if (failed) {
                failed(*error);
            }
        }, Qt::QueuedConnection);
    });
}

}  // namespace marvolane
