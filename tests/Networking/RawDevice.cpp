/*
 * A WebSocket device for tests, listening on a loopback port of its own and run on the main queue.
 * An accepted connection's handshake is answered with a 101 and its computed accept key, or with a
 * set response after which the connection closes. From then on the phone's masked frames are
 * parsed into `received()`, and queued sources are written one piece at a time. Handlers hold only
 * a weak pointer to the shared `Impl`, so any that complete after the `RawDevice` is gone do
 * nothing.
 */
#include "Networking/RawDevice.hpp"

#include "Support/RunQueue.hpp"

#include <zelcora/MainQueue.hpp>

#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <optional>

namespace zelcora::testsupport {

// Names of their own: test files are compiled in batches.
namespace rawdevice {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The Sec-WebSocket-Accept answer to a Sec-WebSocket-Key (RFC 6455, 4.2.2).
std::string acceptKey(std::string_view key) {
    // The key followed by the fixed string RFC 6455 names is hashed with SHA-1, and the 20-byte
    // digest is base64-encoded.
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Base64 gives 4 characters for every 3 bytes, rounded up: 20 bytes make 7 groups, or 28
    // characters, plus the terminator `EVP_EncodeBlock` writes.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

// Matches header names in any case by searching a lowercased copy, so `name` must be given in
// lowercase. Offsets found in the copy hold for the original, which has the same length. The
// leading CRLF keeps the request line from matching.
std::string headerValue(const std::string& request, std::string_view name) {
    std::string lower = request;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return {};
    // Skips the CRLF (2 bytes), the name and the colon (1 byte): for "sec-websocket-key", 17
    // characters, the value starts 20 bytes after `at`, past any spaces.
    std::size_t begin = at + 3 + name.size();
    while (begin < request.size() && request[begin] == ' ') ++begin;
    return request.substr(begin, request.find("\r\n", begin) - begin);
}

// Frames sent by the device carry no mask bit; the first byte holds FIN and the opcode. Lengths
// under 126 fit the second byte; up to 65535 take the marker 126 and 2 big-endian bytes, so 300
// gives 126, 0x01, 0x2C; larger lengths take 127 and 8 bytes.
std::string frameHeader(std::uint8_t opcode, std::size_t length, bool fin) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    if (length < 126) {
        out += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((std::uint64_t(length) >> shift) & 0xFF);
    }
    return out;
}

// Makes the next piece of what is to be written; false when there is none.
using Source = std::function<bool(std::string& piece)>;

// The most payload one write takes from a large or repeated message, which is therefore produced a
// piece at a time rather than held whole.
constexpr std::size_t pieceSize = 64 * 1024;

}  // namespace
}  // namespace rawdevice

using namespace rawdevice;

struct RawDevice::Impl : std::enable_shared_from_this<Impl> {
    // Port 0 lets the system pick a free port, which `port()` reads back from the acceptor.
    Impl() : acceptor(mainQueue(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // A small receive buffer: a device that stops reading soon stops the
        // phone's writes as well.
        acceptor.set_option(asio::socket_base::receive_buffer_size(8192));
    }

    // Each accepted connection replaces the last. Bumping `connectionReads` makes a read still
    // pending on the old socket return without effect, so `readPending` can be cleared here and a
    // new read started. Accepting is then re-armed.
    void accept() {
        acceptor.async_accept([weak = weak_from_this()](error_code ec, tcp::socket accepted) {
            auto self = weak.lock();
            if (!self || ec) return;
            ++self->connectionCount;
            self->socket.emplace(std::move(accepted));
            ++self->connectionReads;
            self->readPending = false;
            self->input.clear();
            self->read();
            self->accept();
        });
    }

    // At most one read is outstanding. `stopReading` only keeps the next read from starting;
    // `resumeReading` starts it again.
    void read() {
        if (!socket || !reading || readPending) return;
        readPending = true;
        socket->async_read_some(asio::buffer(buffer), [weak = weak_from_this(), connection = connectionReads](
                                                          error_code ec, std::size_t n) {
            auto self = weak.lock();
            // A read of a connection since replaced reads for nobody.
            if (!self || connection != self->connectionReads) return;
            self->readPending = false;
            if (ec) return;
            self->input.append(self->buffer.data(), n);
            // Until the handshake is answered with a 101, bytes go to the handshake parser; after
            // it, to the frame parser.
            self->isUpgraded ? self->readFrames() : self->readUpgrade();
            self->read();  // does nothing once the connection is closed
        });
    }

    // Waits for the blank line ending the headers. The request kept ends in a CRLF, so
    // `headerValue` always finds where the key's value ends.
    void readUpgrade() {
        const std::size_t end = input.find("\r\n\r\n");
        if (end == std::string::npos) return;
        const std::string request = input.substr(0, end + 2);
        input.erase(0, end + 4);
        // The set answer is written and the connection closed once it is sent; `isUpgraded` stays
        // false, so no frames are parsed.
        if (upgradeAnswer) {
            queue.push_front(bytesSource(*upgradeAnswer));
            closeWhenSent = true;
        } else {
            isUpgraded = true;
            // Pushed to the front so that the 101 goes out ahead of anything `send` queued before
            // the handshake.
            queue.push_front(bytesSource("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                         acceptKey(headerValue(request, "sec-websocket-key")) + "\r\n\r\n"));
        }
        write();
    }

    // The phone's frames are masked (RFC 6455, 5.3).
    void readFrames() {
        // Takes as many whole frames as `input` holds and returns at the first incomplete one,
        // keeping its bytes for the next read.
        for (;;) {
            if (input.size() < 2) return;
            const auto at = [this](std::size_t i) { return static_cast<unsigned char>(input[i]); };
            std::size_t length = at(1) & 0x7F;
            std::size_t offset = 2;
            if (length == 126) {
                if (input.size() < 4) return;
                length = (std::size_t(at(2)) << 8) | at(3);
                offset = 4;
            } else if (length == 127) {
                if (input.size() < 10) return;
                length = 0;
                for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | at(i);
                offset = 10;
            }
            const bool masked = (at(1) & 0x80) != 0;
            const std::size_t maskAt = offset;
            if (masked) offset += 4;
            // The whole payload, after any mask key, must have arrived before the frame is taken.
            if (input.size() < offset + length) return;
            Frame frame{static_cast<std::uint8_t>(at(0) & 0x0F), input.substr(offset, length)};
            // Unmasks by XOR with the 4-byte key, used in turn: byte i with key byte i mod 4.
            for (std::size_t i = 0; masked && i < length; ++i) frame.payload[i] ^= input[maskAt + i % 4];
            const bool isClose = frame.opcode == RawDevice::close;
            frames.push_back(std::move(frame));
            input.erase(0, offset + length);
            // The phone ends the session: the device closes the connection,
            // as a server does once the closing handshake is done.
            if (isClose && !keepsOpen) return closeSocket(false);
        }
    }

    // Yields its bytes as one piece, then reports that it is done.
    static Source bytesSource(std::string bytes) {
        return [bytes = std::move(bytes), done = false](std::string& piece) mutable {
            if (done) return false;
            piece = std::move(bytes);
            done = true;
            return true;
        };
    }

    // One write at a time, each from `piece`, which must stay untouched until the write completes.
    // A source that yields a piece stays at the front, and is removed only once it reports that it
    // is done.
    void write() {
        // Nothing goes before the upgrade is answered.
        if (writing || !socket || (!isUpgraded && !closeWhenSent)) return;
        while (!queue.empty()) {
            if (queue.front()(piece)) break;
            queue.pop_front();
        }
        if (queue.empty()) {
            // After a set handshake answer has been written, the connection closes gracefully.
            if (closeWhenSent) closeSocket(false);
            return;
        }
        writing = true;
        asio::async_write(*socket, asio::buffer(piece), [weak = weak_from_this()](error_code ec, std::size_t) {
            auto self = weak.lock();
            if (!self) return;
            self->writing = false;
            // A failed write drops everything still queued.
            if (ec) {
                self->queue.clear();
                return;
            }
            self->write();
        });
    }

    // A hard close sets a zero linger, so the close sends a reset. A soft one shuts both
    // directions down first. Either way the socket is gone afterwards, so `read` and `write`
    // return at once.
    void closeSocket(bool hard) {
        if (!socket) return;
        error_code ignored;
        if (hard) socket->set_option(asio::socket_base::linger(true, 0), ignored);
        else socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        socket.reset();
        queue.clear();
    }

    tcp::acceptor acceptor;
    std::optional<tcp::socket> socket;
    // Receives each read; `input` holds what the parsers have not consumed yet.
    std::array<char, 64 * 1024> buffer{};
    std::string input;
    std::string piece;
    std::deque<Source> queue;
    std::vector<Frame> frames;
    std::optional<std::string> upgradeAnswer;
    // Counts every connection accepted, including those since replaced or closed.
    std::size_t connectionCount = 0;
    bool isUpgraded = false;
    bool reading = true;
    // One read at a time: a second would take bytes out of order.
    bool readPending = false;
    std::uint64_t connectionReads = 0;  // which connection a read is for
    bool writing = false;
    bool closeWhenSent = false;
    bool keepsOpen = false;
};

// Accepting starts only once the shared owner exists, because `weak_from_this` needs it.
RawDevice::RawDevice() : impl_(std::make_shared<Impl>()) {
    impl_->accept();
}

// Closing the acceptor ends the pending accept; the connection is reset rather than closed
// gracefully.
RawDevice::~RawDevice() {
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->closeSocket(true);
}

std::uint16_t RawDevice::port() const {
    return impl_->acceptor.local_endpoint().port();
}

void RawDevice::answerUpgradeWith(std::string response) {
    impl_->upgradeAnswer = std::move(response);
}

void RawDevice::stopReading() {
    impl_->reading = false;
}

void RawDevice::resumeReading() {
    impl_->reading = true;
    impl_->read();
}

void RawDevice::keepConnectionOpen() {
    impl_->keepsOpen = true;
}

std::size_t RawDevice::connections() const {
    return impl_->connectionCount;
}

bool RawDevice::upgraded() const {
    return impl_->isUpgraded;
}

const std::vector<RawDevice::Frame>& RawDevice::received() const {
    return impl_->frames;
}

std::string RawDevice::frame(std::uint8_t opcode, std::string_view payload, bool fin) {
    return frameHeader(opcode, payload.size(), fin) + std::string(payload);
}

// Goes after anything already queued. Before the handshake, `write` holds it back until the 101
// has been queued ahead of it.
void RawDevice::send(std::string bytes) {
    impl_->queue.push_back(Impl::bytesSource(std::move(bytes)));
    impl_->write();
}

void RawDevice::sendFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
    send(frame(opcode, payload, fin));
}

// Sends a message of `size` bytes, counting `head` and `tail`, with the filler repeated between
// them and the whole split into `fragments` frames. Its bytes are made a piece at a time as writes
// complete.
void RawDevice::sendLargeMessage(std::uint8_t opcode, std::string head, std::string filler, std::string tail,
                                 std::size_t size, std::size_t fragments) {
    // The filler repeated to about a piece, so that a piece takes a few appends.
    std::string block = filler;
    while (block.size() + filler.size() <= pieceSize) block += filler;
    const std::size_t fillerEnd = size - tail.size();
    // Appends the message's bytes from `offset` up to `end`.
    auto content = [head = std::move(head), block = std::move(block), tail = std::move(tail),
                    fillerEnd](std::string& piece, std::size_t offset, std::size_t end) {
        while (offset < end) {
            std::size_t taken = 0;
            if (offset < head.size()) {
                taken = std::min(end, head.size()) - offset;
                piece.append(head, offset, taken);
            } else if (offset >= fillerEnd) {
                taken = end - offset;
                piece.append(tail, offset - fillerEnd, taken);
            } else {
                // The position in the block is measured from the end of `head`. A take stops at
                // the block's end, at the requested end or where the tail begins.
                const std::size_t at = (offset - head.size()) % block.size();
                taken = std::min({block.size() - at, end - offset, fillerEnd - offset});
                piece.append(block, at, taken);
            }
            offset += taken;
        }
    };
    // Rounds up: 10 bytes in 3 fragments gives frames of 4, 4 and 2 bytes.
    const std::size_t fragmentSize = (size + fragments - 1) / fragments;
    impl_->queue.push_back([content, opcode, size, fragmentSize, offset = std::size_t(0),
                            fragmentEnd = std::size_t(0)](std::string& piece) mutable {
        if (offset == size && fragmentEnd == size) return false;
        piece.clear();
        // A fragment's first piece starts with its header. The first fragment carries the opcode,
        // the others are continuations, and FIN is set only on the one that reaches `size`.
        if (offset == fragmentEnd) {
            const bool first = offset == 0;
            fragmentEnd = std::min(size, offset + fragmentSize);
            piece = frameHeader(first ? opcode : std::uint8_t{RawDevice::continuation}, fragmentEnd - offset,
                                fragmentEnd == size);
        }
        const std::size_t end = std::min(fragmentEnd, offset + pieceSize);
        content(piece, offset, end);
        offset = end;
        return true;
    });
    impl_->write();
}

void RawDevice::sendRepeated(std::string bytes, std::size_t count) {
    // Whole copies per piece: 1000-byte strings go 65 to a piece, and a string longer than a piece
    // goes alone.
    const std::size_t perPiece = std::max<std::size_t>(1, pieceSize / std::max<std::size_t>(1, bytes.size()));
    impl_->queue.push_back([bytes = std::move(bytes), count, perPiece](std::string& piece) mutable {
        if (count == 0) return false;
        piece.clear();
        for (std::size_t i = 0; i < perPiece && count > 0; ++i, --count) piece += bytes;
        return true;
    });
    impl_->write();
}

// Resets the current connection; the device goes on accepting new ones.
void RawDevice::reset() {
    impl_->closeSocket(true);
}

// Also false while a source is still queued waiting for the handshake to be answered, or for more
// pieces to be made.
bool RawDevice::sentAll() const {
    return impl_->queue.empty() && !impl_->writing;
}

// Returns null if the connected event is not seen while `runUntil` runs the main queue. The
// callback is cleared before returning because it refers to the local `connected`.
std::unique_ptr<WebSocketTransport> connectedClient(const RawDevice& device) {
    using namespace std::chrono_literals;
    auto client = makeBeastWebSocket({device.address(), device.port(), "/", {}, 5s});
    bool connected = false;
    client->setEventCallback([&connected](const WebSocketEvent& event) {
        connected = connected || event.kind == WebSocketEvent::Kind::connected;
    });
    client->connect();
    if (!runUntil([&] { return connected; })) return nullptr;
    client->setEventCallback({});
    return client;
}

}  // namespace zelcora::testsupport
