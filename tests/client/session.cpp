#include "tests/client/session.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/cryptoplugin.h"
#include "libcommon/ext/socket_base.h"
#include "libcommon/ext/socket_connector.h"
#include "libcommon/os/qxuuid.h"

namespace qx::test_client {

namespace {

using std::chrono::milliseconds;

[[noreturn]] void fail(int code, int line) {
    qxls_exception::throw_exception(e_internal, code, true, QX_FILE, line);
}

milliseconds single_wait(milliseconds Timeout) {
    return std::min(Timeout, max_timeout);
}

template <typename T>
data_view<T> view_of(bytes& Block) {
    if (Block.size() != sizeof(T)) fail(exception_codes::undefined, __LINE__);
    return data_view<T>(Block);
}

}  // namespace

session::session(milliseconds Timeout) : timeout_(Timeout.count() > 0 ? Timeout : milliseconds(10000)) {}

std::uint8_t session::open(const std::string& Host, std::uint16_t Port, const station_key& Key) {
    if (Key.id.size() != sizeof(connect_header::IDStation)) fail(exception_codes::invalid_argument, __LINE__);
    close();
    socket_ = std::make_shared<socket_base>();
    socket_->create(Host.find(':') != std::string::npos ? e_ipv6 : e_ipv4, e_tcp);
    socket_->connect(Host, Port, cancel_, single_wait(timeout_));

    bytes header = data_build<connect_header>::build();
    auto h = view_of<connect_header>(header);
    h.as()->Version = 1;
    std::memcpy(h->IDStation, Key.id.data(), Key.id.size());
    write(header);

    bytes answer = read(sizeof(connect_confirm));
    return view_of<connect_confirm>(answer)->Keepalive;
}

void session::handshake(const station_key& Key, const bytes& ServerKParam, bytes SessionKey) {
    if (!socket_) fail(exception_codes::undefined, __LINE__);
    socket_connector connector(socket_, timeout_, single_wait(timeout_), timeout_);
    connector.connect(cancel_, Key.kkp, Key.password, SessionKey, ServerKParam);
    session_key_ = std::move(SessionKey);
    password_ = Key.password;
}

std::uint8_t session::connect(const std::string& Host, std::uint16_t Port, const station_key& Key, const bytes& ServerKParam,
                              bytes SessionKey) {
    const std::uint8_t keepalive = open(Host, Port, Key);
    handshake(Key, ServerKParam, std::move(SessionKey));
    return keepalive;
}

void session::seal(const std::string& Plain, bytes& Iv, bytes& Hash, bytes& Payload) const {
    if (session_key_.empty()) fail(exception_codes::undefined, __LINE__);
    if (Plain.empty()) fail(exception_codes::invalid_argument, __LINE__);
    const bytes plain(Plain.begin(), Plain.end());
    Iv = crypto::get_iv();
    Hash = crypto::get_hash(plain);
    Payload = crypto::encrypt(session_key_, password_, Iv, plain);
}

std::string session::open_payload(const bytes& Payload, std::uint64_t DataSize, const std::uint8_t* Iv,
                                  const std::uint8_t* Hash) const {
    if (DataSize > max_reply) fail(exception_codes::undefined_behavior, __LINE__);
    bytes plain = crypto::decrypt(session_key_, password_, bytes(Iv, Iv + 16), Payload);
    // As the server reads a body: cut to the declared size, or filled with zeros up to it.
    plain.resize(static_cast<std::size_t>(DataSize), 0);
    if (plain.empty() || !crypto::compare_hash(plain, bytes(Hash, Hash + 64))) fail(exception_codes::hash_mismatch, __LINE__);
    return std::string(plain.begin(), plain.end());
}

confirm session::send_message(const std::string& Body, const bytes& MessageId) {
    bytes id = MessageId;
    if (id.empty()) uuid::generate().copy(id);
    if (id.size() != 16) fail(exception_codes::invalid_argument, __LINE__);
    bytes iv, hash, payload;
    seal(Body, iv, hash, payload);

    bytes header = data_build<message_header>::build();
    auto h = view_of<message_header>(header);
    h->Size = payload.size();
    h->DataSize = Body.size();
    std::memcpy(h->MessageId, id.data(), 16);
    std::memcpy(h->IV, iv.data(), 16);
    std::memcpy(h->Hash, hash.data(), 64);
    h->Crc = payload_crc(payload.data(), payload.size());
    write(header);
    write(payload);

    bytes answer = read(sizeof(message_confirm));
    auto c = view_of<message_confirm>(answer);
    return confirm{c->Crc, c->Preserved == 1, bytes(c->MessageId, c->MessageId + 16)};
}

std::optional<mail> session::request_mail() {
    write(data_build<message_request>::build());
    bytes header = read(sizeof(message_header));
    auto h = view_of<message_header>(header);
    if (std::all_of(header.begin() + 2, header.end(), [](unsigned char b) { return b == 0; })) return std::nullopt;
    if (h->Size == 0 || h->Size > max_reply) fail(exception_codes::undefined_behavior, __LINE__);
    const bytes payload = read(static_cast<std::size_t>(h->Size));
    const std::uint64_t crc = payload_crc(payload.data(), payload.size());
    if (crc != h->Crc) fail(exception_codes::undefined_behavior, __LINE__);
    mail m;
    m.message_id.assign(h->MessageId, h->MessageId + 16);
    m.crc = crc;
    m.body = open_payload(payload, h->DataSize, h->IV, h->Hash);
    return m;
}

void session::confirm_mail(const mail& Mail) {
    if (Mail.message_id.size() != 16) fail(exception_codes::invalid_argument, __LINE__);
    bytes block = data_build<message_confirm>::build();
    auto c = view_of<message_confirm>(block);
    c->Crc = Mail.crc;
    c->Preserved = 1;
    std::memcpy(c->MessageId, Mail.message_id.data(), 16);
    write(block);
}

std::string session::command(const std::string& Request) {
    bytes iv, hash, payload;
    seal(Request, iv, hash, payload);
    bytes header = data_build<command_header>::build();
    auto h = view_of<command_header>(header);
    h->Size = payload.size();
    h->DataSize = Request.size();
    std::memcpy(h->IV, iv.data(), 16);
    std::memcpy(h->Hash, hash.data(), 64);
    h->Crc = payload_crc(payload.data(), payload.size());
    header.insert(header.end(), payload.begin(), payload.end());
    last_command_ = header;
    return resend(header);
}

std::string session::resend(const bytes& Frame) {
    write(Frame);
    bytes reply = read(sizeof(message_header));
    auto r = view_of<message_header>(reply);
    if (r->Size == 0 || r->Size > max_reply) fail(exception_codes::undefined_behavior, __LINE__);
    const bytes body = read(static_cast<std::size_t>(r->Size));
    if (payload_crc(body.data(), body.size()) != r->Crc) fail(exception_codes::undefined_behavior, __LINE__);
    return open_payload(body, r->DataSize, r->IV, r->Hash);
}

void session::keepalive() {
    write(data_build<keepalive_request>::build());
}

void session::close() {
    if (socket_) socket_->close();
    socket_.reset();
    session_key_.clear();
}

bytes session::read(std::size_t Size) {
    if (!socket_) fail(exception_codes::undefined, __LINE__);
    bytes data = socket_reader(socket_, 4096, timeout_, single_wait(timeout_)).read(cancel_, Size);
    // The server closes a connection it refuses: a short read is that close.
    if (data.size() != Size) qxls_exception::throw_exception(ECONNRESET, true, QX_FILE, __LINE__);
    return data;
}

void session::write(const bytes& Data) {
    if (!socket_) fail(exception_codes::undefined, __LINE__);
    socket_writer(socket_, timeout_, single_wait(timeout_)).write_all(cancel_, Data);
}

bytes from_hex(const std::string& Text) {
    std::string digits;
    std::size_t start = 0;
    while (start < Text.size() && std::isspace(static_cast<unsigned char>(Text[start]))) ++start;
    if (Text.compare(start, 2, "0x") == 0 || Text.compare(start, 2, "0X") == 0) start += 2;
    for (std::size_t i = start; i < Text.size(); ++i)
        if (!std::isspace(static_cast<unsigned char>(Text[i]))) digits += Text[i];
    if (digits.size() % 2 != 0) fail(exception_codes::invalid_argument, __LINE__);
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    bytes out;
    out.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = value(digits[i]), lo = value(digits[i + 1]);
        if (hi < 0 || lo < 0) fail(exception_codes::invalid_argument, __LINE__);
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

std::string to_hex(const bytes& Data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(Data.size() * 2);
    for (unsigned char b : Data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace qx::test_client
