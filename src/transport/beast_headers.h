// The Boost.Asio and Boost.Beast headers the WebSocket link uses.
//
// With optimisation, g++ 12 reports a "potential null pointer dereference"
// inside Asio's scheduler (scheduler.ipp, compensating_work_started) once the
// io_context run functions are inlined; the pointer is the thread's own
// call-stack entry, never null there. The warning is silenced for these
// headers only, so the project's own code keeps -Wnull-dereference.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#pragma GCC diagnostic pop
