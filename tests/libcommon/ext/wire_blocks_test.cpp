// Byte layouts of the wire blocks, the typed views over them, the payload checksum and the framing
// of a headed block.
#include "libcommon/ext/wire_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "libcommon/ext/socket_base.h"
#include "support/catch_qx.h"

namespace {

using qx::bytes;

// Little-endian value of Width bytes at Offset.
std::uint64_t le_at(const bytes& b, std::size_t offset, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{b.at(offset + i)} << (8 * i);
    return v;
}

// One field of a block: where it lies and how to set it through a view.
struct field_case {
    const char* name;
    std::size_t offset;
    std::size_t width;
    std::function<void(bytes&, std::uint64_t)> set;  // for byte arrays: fills with the value's low byte
};

template <typename T>
struct block_case {
    std::size_t size;
    std::uint16_t mask;
    std::vector<field_case> fields;
};

// A numeric field set by name through a view (a member pointer would lose the packing).
#define QX_NUM(T, field, offset, width)                                            \
    field_case {                                                                   \
        #field, offset, width, [](bytes& b, std::uint64_t v) {                     \
            qx::data_view<T> view(b);                                              \
            view->field = static_cast<decltype(view.as()->field)>(v);              \
        }                                                                          \
    }

template <typename T, std::size_t N>
field_case arr(const char* name, std::size_t offset, std::uint8_t (T::*member)[N]) {
    return {name, offset, N, [member](bytes& b, std::uint64_t v) {
                qx::data_view<T> view(b);
                std::memset(view.operator->()->*member, static_cast<int>(v & 0xFF), N);
            }};
}

// Every field lands at its offset with its width, little-endian, and touches no other byte.
template <typename T>
void check_block(const block_case<T>& c) {
    SCOPED_TRACE(typeid(T).name());
    EXPECT_EQ(sizeof(T), c.size);
    EXPECT_EQ(T::mask, c.mask);
    const bytes built = qx::data_build<T>::build();
    ASSERT_EQ(built.size(), c.size);
    EXPECT_EQ(built[0], c.mask & 0xFF);
    EXPECT_EQ(built[1], c.mask >> 8);
    for (std::size_t i = 2; i < built.size(); ++i) EXPECT_EQ(built[i], 0) << "byte " << i;
    // A built connect_header still lacks its Version.
    EXPECT_EQ(qx::data_view<const T>(built).is(), (!std::is_same_v<T, qx::connect_header>));

    for (const auto& f : c.fields) {
        SCOPED_TRACE(f.name);
        bytes b = qx::data_build<T>::build();
        if constexpr (std::is_same_v<T, qx::connect_header>) b[2] = 1;
        const bytes before = b;
        const std::uint64_t value = f.width == 1 ? 0xA5 : 0x1122334455667788ull;
        f.set(b, value);
        for (std::size_t i = 0; i < b.size(); ++i) {
            const bool inside = i >= f.offset && i < f.offset + f.width;
            if (!inside) {
                EXPECT_EQ(b[i], before[i]) << "byte " << i << " outside the field changed";
            }
        }
        if (f.width == 8) {
            EXPECT_EQ(le_at(b, f.offset, 8), value);
        } else if (f.width == 1) {
            EXPECT_EQ(b[f.offset], 0xA5);
        } else {
            for (std::size_t i = 0; i < f.width; ++i) EXPECT_EQ(b[f.offset + i], 0x88) << "array byte " << i;
        }
    }
}

TEST(WireBlocks, LayoutsOfEveryBlock) {
    using namespace qx;
    check_block<connect_header>({68, 0xAA01,
                                 {QX_NUM(connect_header, Version, 2, 1),
                                  arr<connect_header>("IDStation", 3, &connect_header::IDStation)}});
    check_block<connect_confirm>({64, 0xAA03,
                                  {QX_NUM(connect_confirm, Keepalive, 2, 1),
                                   arr<connect_confirm>("Padding", 3, &connect_confirm::Padding)}});
    check_block<handshake_command>({64, 0xAA05,
                                    {QX_NUM(handshake_command, Size, 2, 8),
                                     QX_NUM(handshake_command, Stage, 10, 1),
                                     arr<handshake_command>("Padding", 11, &handshake_command::Padding)}});
    check_block<message_header>({122, 0xAA02,
                                 {QX_NUM(message_header, Size, 2, 8),
                                  QX_NUM(message_header, DataSize, 10, 8),
                                  arr<message_header>("MessageId", 18, &message_header::MessageId),
                                  arr<message_header>("IV", 34, &message_header::IV),
                                  arr<message_header>("Hash", 50, &message_header::Hash),
                                  QX_NUM(message_header, Crc, 114, 8)}});
    check_block<message_confirm>({64, 0xAA03,
                                  {QX_NUM(message_confirm, Crc, 2, 8),
                                   QX_NUM(message_confirm, Preserved, 10, 1),
                                   arr<message_confirm>("MessageId", 11, &message_confirm::MessageId),
                                   arr<message_confirm>("Padding", 27, &message_confirm::Padding)}});
    check_block<message_request>({64, 0xAA09, {arr<message_request>("Padding", 2, &message_request::Padding)}});
    check_block<command_header>({106, 0xAA04,
                                 {QX_NUM(command_header, Size, 2, 8),
                                  QX_NUM(command_header, DataSize, 10, 8),
                                  arr<command_header>("IV", 18, &command_header::IV),
                                  arr<command_header>("Hash", 34, &command_header::Hash),
                                  QX_NUM(command_header, Crc, 98, 8)}});
    check_block<keepalive_request>({498, 0xAA06,
                                    {arr<keepalive_request>("Reserved", 2, &keepalive_request::Reserved)}});
}

TEST(WireBlocks, BuiltHandshakeCommandIsTheMaskThenZeros) {
    bytes expected(64, 0);
    expected[0] = 0x05;
    expected[1] = 0xAA;
    EXPECT_EQ(qx::data_build<qx::handshake_command>::build(), expected);
    // The "no mail" reply: 122 bytes, the mask and 120 zero bytes.
    const bytes none = qx::data_build<qx::message_header>::build();
    ASSERT_EQ(none.size(), 122u);
    EXPECT_EQ(le_at(none, 0, 2), 0xAA02u);
    EXPECT_EQ(std::count(none.begin() + 2, none.end(), 0), 120);
}

TEST(WireBlocks, ViewsRefuseWhatIsNotExactlyOneBlock) {
    bytes good = qx::data_build<qx::message_confirm>::build();
    bytes longer = good;
    longer.push_back(0);
    bytes other = qx::data_build<qx::message_request>::build();
    bytes empty;
    struct view_case {
        const char* name;
        qx::data_view<qx::message_confirm> view;
        bool is;
        bool access;
    };
    const view_case cases[] = {
        {"whole block", qx::data_view<qx::message_confirm>(good), true, true},
        {"default", qx::data_view<qx::message_confirm>(), false, false},
        {"empty vector", qx::data_view<qx::message_confirm>(empty), false, false},
        {"null pointer", qx::data_view<qx::message_confirm>(nullptr, 64), false, false},
        {"size 0", qx::data_view<qx::message_confirm>(good.data(), 0), false, false},
        {"one byte short", qx::data_view<qx::message_confirm>(good, 63), true, false},
        {"one byte long", qx::data_view<qx::message_confirm>(longer), true, false},
        {"explicit size past the vector is clamped", qx::data_view<qx::message_confirm>(good, 1000), true, true},
        {"another mask", qx::data_view<qx::message_confirm>(other), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.view.is(), c.is);
        if (c.access) {
            EXPECT_NO_THROW((void)c.view->Preserved);
        } else {
            const qx::qxls_exception e = qx::test::catch_qx([&] { (void)c.view->Preserved; });
            EXPECT_EQ(e.code(), qx::exception_codes::undefined);
            EXPECT_EQ(std::string(e.what()).rfind("Internal:", 0), 0u) << e.what();
        }
    }
    // Both confirm blocks share 0xAA03; the reader tells them apart by the connection's phase.
    EXPECT_TRUE(qx::data_view<qx::connect_confirm>(good).is());
}

TEST(WireBlocks, ConnectHeaderNeedsVersionOneAndIgnoresItsLastByte) {
    for (int version : {0, 1, 2, 255}) {
        for (int trailing : {0, 0x7F, 0xFF}) {
            bytes b = qx::data_build<qx::connect_header>::build();
            b[2] = static_cast<unsigned char>(version);
            b[67] = static_cast<unsigned char>(trailing);
            qx::data_view<const qx::connect_header> view(b);
            EXPECT_EQ(view.is(), version == 1) << version << " " << trailing;
            if (version == 1)
                EXPECT_EQ(view->Version, 1);
            else
                EXPECT_EQ(qx::test::catch_qx([&] { (void)view->IDStation[0]; }).code(), qx::exception_codes::undefined);
        }
    }
}

TEST(WireBlocks, PayloadChecksumIsZlibCrc32WithAZeroUpperHalf) {
    const std::string abc = "abc";
    const auto* p = reinterpret_cast<const unsigned char*>(abc.data());
    EXPECT_EQ(qx::payload_crc(p, 3), 0x00000000352441C2ull);
    EXPECT_EQ(qx::payload_crc(nullptr, 0), 0u);
    const std::string digits = "123456789";
    EXPECT_EQ(qx::payload_crc(reinterpret_cast<const unsigned char*>(digits.data()), 9), 0xCBF43926ull);
}

// A message header followed by Payload, with Crc computed unless given.
bytes message(const std::string& payload, std::uint64_t size, std::uint64_t crc_upper = 0) {
    bytes b = qx::data_build<qx::message_header>::build();
    qx::data_view<qx::message_header> h(b);
    h->Size = size;
    h->DataSize = payload.size();
    h->Crc = qx::payload_crc(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) | (crc_upper << 32);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

TEST(WireBlocks, HeadedFrameIsActedOnOnlyWhenWhole) {
    const bytes abc = message("abc", 3);
    struct frame_case {
        const char* name;
        bytes buffer;
        std::size_t available;  // bytes of buffer offered
        bool required;
        qx::frame_state state;
    };
    bytes not_header = abc;
    not_header[0] = 0x03;
    const frame_case cases[] = {
        {"121 bytes of a header", abc, 121, true, qx::frame_state::incomplete},
        {"header, payload missing", abc, 122, true, qx::frame_state::incomplete},
        {"header and two payload bytes", abc, 124, true, qx::frame_state::incomplete},
        {"header and payload", abc, 125, true, qx::frame_state::ready},
        {"crc with a non-zero upper half", message("abc", 3, 1), 125, true, qx::frame_state::bad_crc},
        {"changed payload byte",
         [&] {
             bytes b = abc;
             b[123] ^= 1;
             return b;
         }(),
         125, true, qx::frame_state::bad_crc},
        {"another mask", not_header, 125, true, qx::frame_state::wrong_block},
        {"size 0 where a payload is required", message("", 0), 122, true, qx::frame_state::no_payload},
        {"size 0 allowed", message("", 0), 122, false, qx::frame_state::ready},
        {"empty buffer", bytes{}, 0, true, qx::frame_state::incomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = qx::read_headed<qx::message_header>(c.buffer.data(), c.available, c.required);
        EXPECT_EQ(f.state, c.state);
        if (c.state == qx::frame_state::ready) {
            EXPECT_EQ(f.total, 122 + f.payload_size);
            EXPECT_EQ(f.payload, c.buffer.data() + 122);
        } else {
            EXPECT_EQ(f.total, 0u);
        }
    }
    // Bytes after the frame belong to the next block.
    bytes two = abc;
    const bytes next = message("xy", 2);
    two.insert(two.end(), next.begin(), next.end());
    const auto first = qx::read_headed<qx::message_header>(two.data(), two.size(), true);
    ASSERT_EQ(first.state, qx::frame_state::ready);
    EXPECT_EQ(std::string(first.payload, first.payload + first.payload_size), "abc");
    const auto second = qx::read_headed<qx::message_header>(two.data() + first.total, two.size() - first.total, true);
    ASSERT_EQ(second.state, qx::frame_state::ready);
    EXPECT_EQ(second.payload_size, 2u);
}

TEST(WireBlocks, SizeNearTwoToTheSixtyFourIsNeverSatisfied) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t sizes[] = {top, top - 121, top - 122, top - 123, std::uint64_t{1} << 63};
    for (std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        bytes b = message("", size);
        b.resize(4096);
        EXPECT_EQ(qx::read_headed<qx::message_header>(b.data(), b.size(), true).state, qx::frame_state::incomplete);
        bytes c = qx::data_build<qx::command_header>::build();
        qx::data_view<qx::command_header>(c)->Size = size;
        c.resize(4096);
        EXPECT_EQ(qx::read_headed<qx::command_header>(c.data(), c.size(), true).state, qx::frame_state::incomplete);
        bytes h = qx::data_build<qx::handshake_command>::build();
        qx::data_view<qx::handshake_command>(h)->Size = size;
        h.resize(4096);
        EXPECT_EQ(qx::read_headed<qx::handshake_command>(h.data(), h.size(), true).state, qx::frame_state::incomplete);
    }
    struct hold_case {
        std::size_t available, block;
        std::uint64_t size;
        bool holds;
    } holds[] = {{122, 122, 0, true}, {121, 122, 0, false}, {125, 122, 3, true}, {124, 122, 3, false},
                 {0, 122, top, false}, {std::numeric_limits<std::size_t>::max(), 122, top, false},
                 {std::numeric_limits<std::size_t>::max(), 122, top - 122, true}};
    for (const auto& h : holds) EXPECT_EQ(qx::holds_payload(h.available, h.block, h.size), h.holds) << h.available << " " << h.size;
}

}  // namespace
