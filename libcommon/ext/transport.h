// The interface of a message channel: the two socket servers and the agent message queue.
#pragma once

namespace qx {

enum transport_type : int {
    e_amqp = 0,
    e_socket_agent = 1,
    e_socket_mail = 2,
    e_socket_connect = 3,
    e_socket_manager = 4,
    e_queue_agent = 5,
    e_queue_mail = 6,
    e_queue_server = 7,
};

class transport {
public:
    virtual ~transport() = default;
    // Stops the channel; safe before it started and safe to repeat.
    virtual void close() = 0;
    virtual transport_type get_type() const = 0;
};

}  // namespace qx
