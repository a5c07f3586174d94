#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kelvara::platform {

// Which button closed a message dialog; None when it closed without an answer.
enum class DialogAnswer { First, Second, None };

struct MessageDialog {
  std::string title;
  std::string message;
  std::string first_label;                  // default position
  std::optional<std::string> second_label;  // cancel position; none: one button only
};

// Native informational message dialogs without a parent window.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // May be called from any thread; the dialog is shown on the main thread and `on_answer` is
  // called exactly once, on the main thread, when it closes. No thread blocks meanwhile.
  virtual void show(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) = 0;
};

// Asio form of Dialogs::show: the answer completes `token` on the token's own executor (for
// asio::use_awaitable, the awaiting task's), so a task on a worker thread can write
//   const auto answer = co_await async_show(dialogs, std::move(dialog), asio::use_awaitable);
// without blocking its thread while the dialog is open. Pass a named variable, as above: g++ 12
// destroys a temporary MessageDialog written inside the co_await expression before the
// initiation has moved from it (GCC bug 100611, fixed in GCC 13).
template <class CompletionToken>
auto async_show(Dialogs& dialogs, MessageDialog dialog, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(DialogAnswer)>(
      [&dialogs](auto handler, MessageDialog message) {
        using Handler = decltype(handler);
        // The answer arrives on the main thread; it is handed back to the handler's executor,
        // which is kept busy meanwhile so that it does not run out of work.
        struct Waiting {
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
        };
        auto executor = asio::get_associated_executor(handler);
        auto waiting = std::make_shared<Waiting>(Waiting{std::move(handler), asio::make_work_guard(executor)});
        dialogs.show(std::move(message), [waiting](DialogAnswer answer) {
          auto target = waiting->work.get_executor();
          asio::post(target, [waiting, answer]() mutable {
            auto h = std::move(waiting->handler);
            waiting->work.reset();
            std::move(h)(answer);
          });
        });
      },
      token, std::move(dialog));
}

}  // namespace kelvara::platform
