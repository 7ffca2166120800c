// The actor behind both store classes: one worker thread per opened store owns the store's
// SQLite connection; every method converts its arguments on the caller's thread, posts one
// job and returns an asyncio future of the caller's running loop, which the worker
// completes through that loop's call_soon_threadsafe. SQL runs with the interpreter
// detached, and no worker attaches to an interpreter that has begun to finalize.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "py/sqlite.hpp"
#include "py/toolkit/errors.hpp"

namespace rz::py::stores {

// The loop and the future of one reply. Owned references that are dropped only while the
// interpreter is attached; left alone (leaked) when it no longer can be.
struct Promise {
    PyObject* loop = nullptr;
    PyObject* future = nullptr;
    // Requires the interpreter.
    void complete(Outcome outcome) {
        complete_future_threadsafe(loop, future, std::move(outcome));
        drop();
    }
    void drop() {
        Py_XDECREF(loop);
        Py_XDECREF(future);
        loop = future = nullptr;
    }
};

// Runs `f` with the interpreter attached; false (and nothing run) once it finalizes.
bool with_interpreter(const std::function<void()>& f);
// Registers the exit hook that stops workers from attaching during finalization.
bool install_store_exit_hook();

// Locks `m`, waiting with the interpreter released when another thread holds it.
std::unique_lock<std::mutex> lock_handle(std::mutex& m);

// Converts the job's outcome with the interpreter attached.
using Convert = std::function<Outcome()>;

template <class Db>
struct StoreJob {
    Promise promise;
    std::function<Convert(Db*)> body;  // runs detached; nullptr when the open failed
};
struct CloseRequest {
    Promise promise;
};

template <class Db>
class JobChannel {
public:
    using Message = std::variant<StoreJob<Db>, CloseRequest>;

    // False when the worker has gone; the message stays with the caller.
    bool send(Message& message) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (receiver_gone_) return false;
        queue_.push_back(std::move(message));
        ready_.notify_one();
        return true;
    }
    void drop_senders() {
        std::lock_guard<std::mutex> guard(mutex_);
        senders_gone_ = true;
        ready_.notify_one();
    }
    // The next message; nothing once every sender is gone and nothing is queued.
    std::optional<Message> receive() {
        std::unique_lock<std::mutex> guard(mutex_);
        ready_.wait(guard, [&] { return !queue_.empty() || senders_gone_; });
        if (queue_.empty()) return std::nullopt;
        Message m = std::move(queue_.front());
        queue_.pop_front();
        return m;
    }
    // Queued messages are dropped without touching their Python references.
    void drop_receiver() {
        std::lock_guard<std::mutex> guard(mutex_);
        receiver_gone_ = true;
        queue_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Message> queue_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
};

// What differs between the two stores.
template <class Db, class Config>
struct ActorKind {
    const char* unopened_message;  // an operation before open(): sqlite3.ProgrammingError
    const char* reopen_message;    // open() twice, or after close(): RuntimeError
    sq::StoreResult<Db> (*open)(Config);
};

template <class Db, class Config>
void actor_thread_main(std::shared_ptr<JobChannel<Db>> channel, Config config, sq::StoreResult<Db> (*open)(Config),
                       Promise open_promise) {
    auto opened = open(std::move(config));
    std::optional<Db> db;
    std::optional<sq::StoreError> failure;
    if (opened.ok()) db.emplace(std::move(opened).value());
    else failure.emplace(std::move(opened).error());
    bool alive = with_interpreter([&] {
        open_promise.complete(failure ? Outcome{{}, store_error_to_python(*failure)} : Outcome{Ref::borrow(Py_None), {}});
    });
    std::optional<CloseRequest> close_request;
    while (alive) {
        auto message = channel->receive();
        if (!message) break;
        if (auto* close = std::get_if<CloseRequest>(&*message)) {
            close_request = std::move(*close);
            break;
        }
        auto& job = std::get<StoreJob<Db>>(*message);
        // A C++ exception (an allocation failure, a broken invariant) must not end the
        // thread: it becomes the job's Python exception.
        Convert convert;
        std::exception_ptr failure_in_body;
        try {
            convert = job.body(db ? &*db : nullptr);
        } catch (...) {
            failure_in_body = std::current_exception();
        }
        alive = with_interpreter([&] {
            Outcome outcome;
            try {
                if (failure_in_body) std::rethrow_exception(failure_in_body);
                outcome = convert();
            } catch (...) {
                raise_from_current_exception();
                outcome = outcome_of_current_error();
            }
            job.promise.complete(std::move(outcome));
            convert = nullptr;  // its captures may hold references of their own
        });
    }
    db.reset();
    if (alive && close_request) with_interpreter([&] { close_request->promise.complete(Outcome{Ref::borrow(Py_None), {}}); });
    channel->drop_receiver();
}

// The handle of one store object: its state behind a mutex held only for a submission,
// open() or close(), never while SQL runs.
template <class Db, class Config>
class StoreActor {
public:
    using Body = std::function<Convert(Db&)>;

    StoreActor(Config config, const ActorKind<Db, Config>& kind) : kind_(kind), config_(std::move(config)) {}
    StoreActor(const StoreActor&) = delete;
    StoreActor& operator=(const StoreActor&) = delete;
    // Release: the worker runs what is queued, then finds every sender gone and ends.
    ~StoreActor() {
        if (channel_) channel_->drop_senders();
    }

    PyObject* open() {
        Promise promise;
        if (!make_promise(promise)) return nullptr;
        auto guard = lock_handle(mutex_);
        if (state_ != State::unopened) {
            guard.unlock();
            promise.drop();
            return raise(PyExc_RuntimeError, kind_.reopen_message);
        }
        auto channel = std::make_shared<JobChannel<Db>>();
        PyObject* future = promise.future;
        Py_INCREF(future);
        try {
            std::thread(&actor_thread_main<Db, Config>, channel, *config_, kind_.open, promise).detach();
        } catch (const std::exception& e) {
            state_ = State::closed;
            config_.reset();
            guard.unlock();
            promise.drop();
            Py_DECREF(future);
            return raise_panic(std::string("failed to spawn thread: ") + e.what());
        }
        config_.reset();
        channel_ = std::move(channel);
        state_ = State::open;
        return future;
    }

    PyObject* close() {
        Promise promise;
        if (!make_promise(promise)) return nullptr;
        PyObject* future = promise.future;
        Py_INCREF(future);
        bool resolve_now = true;
        {
            auto guard = lock_handle(mutex_);
            if (state_ == State::open) {
                typename JobChannel<Db>::Message message{CloseRequest{promise}};
                // A worker that has ended cannot answer: the future resolves here instead.
                resolve_now = !channel_->send(message);
                channel_->drop_senders();
                channel_.reset();
            }
            config_.reset();
            state_ = State::closed;
        }
        if (resolve_now) {
            promise.drop();
            Ref r = call_method(future, "set_result", Py_None);
            if (!r) {
                Py_DECREF(future);
                return nullptr;
            }
        }
        return future;
    }

    // Posts one job; the body runs on the worker with the open database.
    PyObject* submit(Body body) {
        if (!check_open()) return nullptr;
        Promise promise;
        if (!make_promise(promise)) return nullptr;
        PyObject* future = promise.future;
        Py_INCREF(future);
        typename JobChannel<Db>::Message message{StoreJob<Db>{promise, [body = std::move(body)](Db* db) -> Convert {
                                                                 if (!db) return [] { return Outcome{{}, closed_database_error()}; };
                                                                 return body(*db);
                                                             }}};
        bool sent = false;
        bool closed = false;
        {
            auto guard = lock_handle(mutex_);
            if (state_ != State::open) closed = true;
            else sent = channel_->send(message);
        }
        if (!sent) {
            std::get<StoreJob<Db>>(message).promise.drop();
            Py_DECREF(future);
            if (closed) return raise_object(closed_database_error());
            return raise_panic("internal error: entered unreachable code: actor thread ended while the handle was open");
        }
        return future;
    }

private:
    enum class State { unopened, open, closed };

    bool check_open() {
        State state;
        {
            auto guard = lock_handle(mutex_);
            state = state_;
        }
        if (state == State::closed) {
            raise_object(closed_database_error());
            return false;
        }
        if (state == State::unopened) {
            raise_object(sqlite_error_to_python("ProgrammingError", kind_.unopened_message));
            return false;
        }
        return true;
    }

    static bool make_promise(Promise& promise) {
        Ref loop = get_running_loop();
        if (!loop) return false;
        Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
        if (!future) return false;
        promise.loop = loop.release();
        promise.future = future.release();
        return true;
    }

    const ActorKind<Db, Config>& kind_;
    std::mutex mutex_;
    State state_ = State::unopened;
    std::optional<Config> config_;
    std::shared_ptr<JobChannel<Db>> channel_;
};

}  // namespace rz::py::stores
