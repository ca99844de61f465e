// Both sides of the blocking key exchange: block framing with limits, the background instance
// task and the plug-in steps.
#include "libcommon/ext/socket_connector.h"

#include <cerrno>
#include <future>
#include <limits>

#include "libcommon/core/qxls_exception.h"
#include "libcommon/ext/socket_base.h"

namespace qx {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t growth_step = 1024;

[[noreturn]] void undefined(int line) {
    qxls_exception::throw_exception(e_internal, exception_codes::undefined, true, QX_FILE, line);
}

[[noreturn]] void plugin_error(int code, int line) {
    qxls_exception::throw_exception(e_internal, exception_codes::cryptoplugin_error, true, QX_FILE, line, code);
}

std::uint32_t size32(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) plugin_error(EINVAL, __LINE__);
    return static_cast<std::uint32_t>(size);
}

// A Diffie-Hellman instance together with what its plug-in instance depends on.
struct instance {
    instance(cryptlib_ptr Lib, basecrypt_ptr Context)
        : lib(std::move(Lib)), context(std::move(Context)),
          dh(lib->libHandle, context->get_cryptoContext(), DiffieHellmanAlgDef::Vantora, true) {}
    cryptlib_ptr lib;
    basecrypt_ptr context;
    DiffieHellman dh;  // released first
};
using instance_ptr = std::shared_ptr<instance>;

// A new instance holding Kkp's static key and, when given, the peer's key parameter.
instance_ptr make_instance(const auth_kkp& Kkp, const secure_string& Password, const bytes* PeerKParam) {
    auto lock = crypto::lock_operations();
    try {
        auto holder = std::make_shared<instance>(crypto::get_lib(), crypto::build_context());
        DiffieHellman& dh = holder->dh;
        dh.init();
        std::int32_t error = 0;
        dh.DiffieHellman_importByPass(dh.diffHellInst, Kkp.data(), size32(Kkp.size()), Password->c_str(), &error);
        if (error != 0) plugin_error(error, __LINE__);
        if (PeerKParam != nullptr) {
            dh.DiffieHellman_setAdditionalPrivateParams(dh.diffHellInst, PeerKParam->data(), size32(PeerKParam->size()),
                                                         &error);
            if (error != 0) plugin_error(error, __LINE__);
        }
        return holder;
    } catch (int code) {
        plugin_error(code, __LINE__);
    }
}

// One direction of block traffic over the socket, within the operation's overall limit.
class block_channel {
public:
    block_channel(socket_base_ptr Socket, event& Cancel, milliseconds WholeCall, milliseconds SingleWait, milliseconds Limit)
        : socket_(std::move(Socket)), cancel_(Cancel), ctimeout_(WholeCall), timeout_(SingleWait),
          deadline_(clock::now() + Limit), limited_(Limit.count() > 0) {}

    struct block {
        handshake_stage stage;
        std::size_t size;
    };

    // One 64-byte handshake_command; its Size bounded, and 0 for the stages that carry nothing.
    block read_block() {
        bytes raw = read(sizeof(handshake_command));
        if (raw.size() != sizeof(handshake_command)) undefined(__LINE__);
        data_view<handshake_command> view(raw);
        const std::uint64_t size = view->Size;
        const int stage = view->Stage;
        if (size > max_handshake_payload) undefined(__LINE__);
        if (stage < stage_begin || stage > stage_finally) undefined(__LINE__);
        const auto s = static_cast<handshake_stage>(stage);
        // Key material always has a payload; begin and finally never do; complete may.
        if (s == stage_keymaterial && size == 0) undefined(__LINE__);
        if ((s == stage_begin || s == stage_finally) && size != 0) undefined(__LINE__);
        return {s, static_cast<std::size_t>(size)};
    }

    bytes read_payload(std::size_t Size) {
        bytes payload = read(Size);
        if (payload.size() != Size) undefined(__LINE__);
        return payload;
    }

    void send(handshake_stage Stage, const bytes& Payload = {}) {
        bytes header = data_build<handshake_command>::build();
        data_view<handshake_command> view(header);
        view->Size = Payload.size();
        view->Stage = static_cast<std::uint8_t>(Stage);
        writer().write_all(cancel_, header);
        if (!Payload.empty()) writer().write_all(cancel_, Payload);
    }

    void check_deadline() const {
        if (limited_ && clock::now() >= deadline_) undefined(__LINE__);
    }

private:
    // What is left of the overall limit caps the whole-call limit of each read and write.
    milliseconds call_limit() const {
        if (!limited_) return ctimeout_;
        check_deadline();
        auto left = std::chrono::duration_cast<milliseconds>(deadline_ - clock::now());
        if (left.count() <= 0) left = milliseconds(1);
        return ctimeout_.count() == 0 || left < ctimeout_ ? left : ctimeout_;
    }

    bytes read(std::size_t Size) {
        socket_reader reader(socket_, growth_step, call_limit(), timeout_);
        bytes data = reader.read(cancel_, Size);
        if (data.size() != Size && cancel_.is_signal())
            qxls_exception::throw_exception(ECANCELED, true, QX_FILE, __LINE__);
        return data;
    }

    socket_writer writer() const { return socket_writer(socket_, call_limit(), timeout_); }

    socket_base_ptr socket_;
    event& cancel_;
    milliseconds ctimeout_;
    milliseconds timeout_;
    clock::time_point deadline_;
    bool limited_;
};

// The background preparation of one instance, started at most once and awaited where needed.
class instance_task {
public:
    template <typename Make>
    void start(Make&& make) {
        if (!future_.valid() && !taken_) future_ = std::async(std::launch::async, std::forward<Make>(make));
    }
    bool started() const { return future_.valid() || taken_; }
    // Re-raises what the task raised.
    DiffieHellman& get() {
        if (!taken_) {
            if (!future_.valid()) undefined(__LINE__);
            instance_ = future_.get();
            taken_ = true;
        }
        return instance_->dh;
    }

private:
    std::future<instance_ptr> future_;
    instance_ptr instance_;
    bool taken_ = false;
};

}  // namespace

socket_connector::socket_connector(socket_base_ptr Socket, milliseconds WholeCall, milliseconds SingleWait, milliseconds Limit)
    : socket_(std::move(Socket)), timeout_(SingleWait), ctimeout_(WholeCall), limit_(Limit) {}

bool socket_connector::handshake(DiffieHellman& Dh, const basecrypt_ptr& Context, handshake_stage Stage,
                                 const auth_pass& Password, bytes& Data) {
    return handshake(Dh, Context, Stage, Password, Data, exception_codes::cryptoplugin_error);
}

bool socket_connector::handshake(DiffieHellman& Dh, const basecrypt_ptr& Context, handshake_stage Stage,
                                 const auth_pass& Password, bytes& Data, int EmptyCode) {
    const auto empty = [EmptyCode](int Line) {
        if (EmptyCode == exception_codes::cryptoplugin_error) plugin_error(0, Line);
        qxls_exception::throw_exception(e_internal, EmptyCode, true, QX_FILE, Line);
    };
    auto lock = crypto::lock_operations();
    std::int32_t error = 0;
    std::uint32_t size = 0;
    bool complete = false;
    void* out = nullptr;
    switch (Stage) {
        case stage_begin: {
            const std::uint8_t start = 0;
            out = Dh.DiffieHellman_deriveKeyMaterial(Dh.diffHellInst, &start, 1, &size, &error, &complete);
            break;
        }
        case stage_keymaterial:
            out = Dh.DiffieHellman_deriveKeyMaterial(Dh.diffHellInst, Data.data(), size32(Data.size()), &size, &error,
                                                     &complete);
            break;
        case stage_finally:
            out = Dh.DiffieHellman_exportDerivedKeyMaterialByPass(Dh.diffHellInst, Password->c_str(), &size, &error);
            break;
        default:
            undefined(__LINE__);
    }
    LibMemoryOwner output = Context->own(out, size);
    if (error != 0) plugin_error(error, __LINE__);
    if (output.empty() || size == 0) {
        // Only the last step of an exchange may answer nothing.
        if (Stage != stage_keymaterial || !complete) empty(__LINE__);
        Data.clear();
        return complete;
    }
    Data = output.copy();
    return Stage == stage_finally ? false : complete;
}

void socket_connector::connect(event& Cancel, const auth_kkp& Kkp, const auth_pass& Password, bytes& Key,
                               const bytes& ServerKParam) {
    enum class progress { waiting, asked_begin, resumed, exchanging, derived };
    basecrypt_ptr context = crypto::build_context();
    block_channel channel(socket_, Cancel, ctimeout_, timeout_, limit_);
    instance_task task;
    auto make = [Kkp, Password, ServerKParam] {
        return make_instance(Kkp, Password, ServerKParam.empty() ? nullptr : &ServerKParam);
    };
    // A client holding a key may resume; without one it is sure to need an instance.
    if (Key.empty()) task.start(make);
    progress state = progress::waiting;
    bytes new_key;
    for (;;) {
        const auto block = channel.read_block();
        switch (block.stage) {
            case stage_begin: {
                if (state != progress::waiting && state != progress::asked_begin) undefined(__LINE__);
                task.start(make);
                bytes message;
                handshake(task.get(), context, stage_begin, Password, message);
                channel.check_deadline();
                channel.send(stage_keymaterial, message);
                state = progress::exchanging;
                break;
            }
            case stage_keymaterial: {
                if (state != progress::exchanging) undefined(__LINE__);
                bytes reply = channel.read_payload(block.size);
                const bool complete = handshake(task.get(), context, stage_keymaterial, Password, reply);
                if (complete) {
                    handshake(task.get(), context, stage_finally, Password, new_key);
                    state = progress::derived;
                }
                channel.check_deadline();
                channel.send(complete ? stage_complete : stage_keymaterial, reply);
                break;
            }
            case stage_complete:
                // Success only after our own exchange, or after the offered key was taken.
                if (block.size != 0) undefined(__LINE__);
                if (state == progress::derived) {
                    Key = std::move(new_key);
                    return;
                }
                if (state == progress::resumed) return;
                undefined(__LINE__);
            case stage_finally:
                if (state != progress::waiting) undefined(__LINE__);
                if (!Key.empty()) {
                    channel.send(stage_finally);
                    state = progress::resumed;
                } else {
                    channel.send(stage_begin);
                    state = progress::asked_begin;
                }
                break;
            default:
                undefined(__LINE__);
        }
    }
}

void socket_connector::accept(event& Cancel, const station_id& Id, const auth_kkp& Kkp, const secure_string& Password,
                              const authid_callback& Source) {
    basecrypt_ptr context = crypto::build_context();
    block_channel channel(socket_, Cancel, ctimeout_, timeout_, limit_);
    instance_task task;
    auto make = [Id, Kkp, Password, Source] {
        bytes kparam;
        Source(Id, e_kparam, kparam);
        if (kparam.empty()) undefined(__LINE__);
        return make_instance(Kkp, Password, &kparam);
    };
    bytes stored;
    Source(Id, e_symmkey, stored);
    bool offered = !stored.empty();
    channel.send(offered ? stage_finally : stage_begin);
    // A resumption touches no instance; the task starts once an exchange is sure.
    if (!offered) task.start(make);
    bool exchanging = false;
    for (;;) {
        const auto block = channel.read_block();
        switch (block.stage) {
            case stage_begin:
                if (exchanging) undefined(__LINE__);
                offered = false;
                task.start(make);
                channel.send(stage_begin);
                break;
            case stage_keymaterial:
            case stage_complete: {
                if (block.size == 0) undefined(__LINE__);
                offered = false;
                task.start(make);
                bytes data = channel.read_payload(block.size);
                DiffieHellman& dh = task.get();
                const bool complete = handshake(dh, context, stage_keymaterial, Password, data);
                if (block.stage == stage_complete && !complete) undefined(__LINE__);
                if (complete) {
                    bytes key;
                    handshake(dh, context, stage_finally, Password, key);
                    Source(Id, e_symmkey, key);
                    // Tells the peer, as the server's own channel does, that its proof was taken.
                    channel.send(stage_complete);
                    return;
                }
                channel.check_deadline();
                channel.send(stage_keymaterial, data);
                exchanging = true;
                break;
            }
            case stage_finally:
                if (!offered) undefined(__LINE__);
                channel.send(stage_complete);
                return;
            default:
                undefined(__LINE__);
        }
    }
}

}  // namespace qx
