#ifndef OSTREL_IO_HANDLER_H
#define OSTREL_IO_HANDLER_H

#include <functional>
#include <memory>
#include <utility>

namespace ostrel::io {

/// A handler an object keeps and calls from its Completion, made safe against what the handler
/// does to that object: the function runs out of the Handler while it is called, so a handler
/// may destroy the object that holds it, or replace or clear itself, and the call tells the
/// caller whether the holder still exists afterwards. Header-only; one thread: the loop's.
template <class... Args> class Handler {
public:
    /// The function a Handler keeps.
    using Function = std::function<void(Args...)>;

    Handler() = default;
    ~Handler() {
        for (Call* c = running; c != nullptr; c = c->outer)
            c->gone = true;
    }
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    /// Keeps f (an empty f clears the handler); one that is running goes on to its end.
    void set(Function f) {
        if (running != nullptr)
            running->replaced = true;
        function = f ? std::make_unique<Function>(std::move(f)) : nullptr;
    }
    /// A function is set.
    explicit operator bool() const { return function != nullptr; }

    /// Calls the handler, if one is set. False when the holder was destroyed during the call:
    /// the caller must then touch nothing of it.
    bool operator()(Args... args) {
        if (!function)
            return true;
        Call call;
        call.outer = running;
        running = &call;
        std::unique_ptr<Function> f = std::move(function);
        (*f)(std::forward<Args>(args)...);
        if (call.gone)
            return false;
        running = call.outer;
        if (!call.replaced)
            function = std::move(f);
        return true;
    }

private:
    struct Call {
        Call* outer = nullptr;
        bool gone = false;
        bool replaced = false;
    };

    std::unique_ptr<Function> function;
    Call* running = nullptr;
};

} // namespace ostrel::io

#endif
