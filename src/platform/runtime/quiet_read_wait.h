#pragma once
// A wait for input on a TCP socket that costs no system call to start.
//
// socket::async_wait(wait_read) changes the descriptor's epoll registration
// (EPOLL_CTL_MOD) every time it is called: a connection that reads a line
// and waits again pays one such call per line. Asio registers every socket
// for input once, edge-triggered, when it opens it; a wait that only queues
// itself behind that registration is woken by the next arrival of data, an
// end of stream or an error, and nothing is asked of the kernel to start it.
//
// The price of skipping the re-arm: data already in the socket does not wake
// the wait. Call it only right after a read on this same thread found the
// socket empty (would_block, or a read that took less than it asked for),
// with no handler run in between; the socket's executor must be a connection
// context of the runtime (one thread runs it, and that thread also takes the
// readiness from the kernel). Anywhere else use socket::async_wait.
//
// Built on the internals of Asio's epoll reactor in Boost 1.81.

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>
#include <utility>

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "quiet_read_wait.h expects Asio's epoll reactor"
#endif
// The reactor's start_op and per-descriptor state are not a public
// interface: check them again before building against another Boost.
#if BOOST_VERSION != 108100
#error "quiet_read_wait.h was written against the epoll reactor of Boost 1.81"
#endif

namespace hostdesk::platform {

namespace quiet_wait_detail {

namespace adetail = boost::asio::detail;
using Reactor = adetail::epoll_reactor;

// The socket's reactor registration, which tcp::socket keeps protected.
struct SocketAccess : boost::asio::ip::tcp::socket {
  static auto& implementation(boost::asio::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

template <typename Handler, typename IoExecutor>
class QuietWaitOp : public adetail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(QuietWaitOp);

  QuietWaitOp(const boost::system::error_code& success, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(success, &QuietWaitOp::do_perform, &QuietWaitOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // The reactor may try the operation once as it is started; the caller has
  // just found the socket empty, so that try is answered "not yet". Every
  // later call comes from an event on the descriptor.
  static status do_perform(reactor_op* base) {
    auto* o = static_cast<QuietWaitOp*>(base);
    return o->armed_ ? done : not_done;
  }

  static void do_complete(void* owner, adetail::operation* base, const boost::system::error_code&,
                          std::size_t) {
    auto* o = static_cast<QuietWaitOp*>(base);
    ptr p = {adetail::addressof(o->handler_), o, o};
    adetail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    adetail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = adetail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      adetail::fenced_block b(adetail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  bool armed_ = false;

 private:
  Handler handler_;
  adetail::handler_work<Handler, IoExecutor> work_;
};

// Per-operation cancellation (the `||` of awaitable operators uses it).
class QuietWaitCancellation {
 public:
  QuietWaitCancellation(Reactor* r, Reactor::per_descriptor_data* data, int fd)
      : reactor_(r), data_(data), fd_(fd) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
      reactor_->cancel_ops_by_key(fd_, *data_, Reactor::read_op, this);
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int fd_;
};

struct Initiate {
  template <typename Handler>
  void operator()(Handler&& handler, boost::asio::ip::tcp::socket* socket) const {
    using H = std::decay_t<Handler>;
    using IoExecutor = boost::asio::ip::tcp::socket::executor_type;
    using Op = QuietWaitOp<H, IoExecutor>;
    auto& impl = SocketAccess::implementation(*socket);
    auto& context = boost::asio::query(socket->get_executor(), boost::asio::execution::context);
    auto& reactor = boost::asio::use_service<Reactor>(context);
    const bool is_continuation = ::boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {adetail::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(boost::system::error_code(), handler, socket->get_executor());
    if (slot.is_connected())
      p.p->cancellation_key_ =
          &slot.template emplace<QuietWaitCancellation>(&reactor, &impl.reactor_data_, impl.socket_);
    Op* op = p.p;
    reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, op, is_continuation, true);
    p.v = p.p = 0;
    // From here on the op runs only from this thread's next event loop turn.
    op->armed_ = true;
  }
};

}  // namespace quiet_wait_detail

// Completes with no error once the socket, just read empty, receives data,
// its end or an error; with operation_aborted when cancelled or closed.
template <typename Token>
auto async_quiet_read_wait(boost::asio::ip::tcp::socket& socket, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(quiet_wait_detail::Initiate{},
                                                                             token, &socket);
}

}  // namespace hostdesk::platform
