// Queueing and scheduling side of the agent station.
#include "qxlinuxserver/core/agent_station.h"

#include <utility>

#include "libcommon/core/qxls_exception.h"
#include "qxlinuxserver/core/db_facade.h"

namespace qx {

agent_station::agent_station() : default_(true) {}

agent_station::agent_station(station_id&& Id, bool Default, storage_queue_db_ptr Inbox)
    : station_id_(std::move(Id)), default_(Default), add_message_(std::make_shared<event>(false)), inbox_(std::move(Inbox)) {}

void agent_station::add_message(message_storage_ptr Message) {
    {
        lock_guard lock(queue_lock_);
        queue_.push_back(std::move(Message));
    }
    last_message_ = std::chrono::system_clock::now().time_since_epoch().count();
    if (add_message_) add_message_->signal();
}

message_storage_ptr agent_station::take_message() {
    lock_guard lock(queue_lock_);
    if (queue_.empty()) return {};
    message_storage_ptr oldest = std::move(queue_.front());
    queue_.pop_front();
    return oldest;
}

std::size_t agent_station::queued() {
    lock_guard lock(queue_lock_);
    return queue_.size();
}

void agent_station::work_queue() {
    message_storage_ptr message = take_message();
    if (!message) return;
    handle(message);
    // Only now: a crash before this line hands the row on again at the next start.
    if (!message->id.get_dirty()) return;
    storage_queue_db_ptr inbox = inbox_ ? inbox_ : db_facade::instance()->get_messages();
    inbox->erase_agent(message->id.get());
}

void agent_station::handle(const message_storage_ptr&) {
    qxls_exception::throw_exception(e_internal, exception_codes::action_not_found, true, QX_FILE, __LINE__);
}

bool agent_station::get_online() const {
    const std::chrono::system_clock::time_point last{std::chrono::system_clock::duration{last_message_.load()}};
    return std::chrono::system_clock::now() < last + online_time;
}

}  // namespace qx
