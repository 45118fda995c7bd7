// TSL UMD texts into the labels, over a real UDP socket.
#include "support/TestPorts.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/TslBytes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
void SendDatagram(int port, const Bytes& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(bytes.size()));
    ::close(fd);
}

class Tsl : public ServerTest
{
};

TEST_F(Tsl, ATextChangesItsLabelOnceAndIsWritten)
{
    StartDevice(TestPorts::Server.At(140));
    TempDir::WriteFile(dir.File("tsl-map.csv"), "index,slot\r\n7,62\r\n");
    ServerOptions options;
    options.tslUdp = TestPorts::Server.At(141);
    options.autoWriteMs = 100;
    StartServer(TestPorts::Server.At(140), options);
    EXPECT_EQ(server->TslUdpPort(), TestPorts::Server.At(141));
    Put("/api/v1/labels/62", {{"colour", "#FF0000"}});
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/write").object["state"] == "done"; }));

    const Bytes packet = Packet50(0, {Dmsg(7, 0, Ascii("Studio A")), Dmsg(8, 0, Ascii("Unmapped"))});
    SendDatagram(TestPorts::Server.At(141), packet);
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/labels/62").object["text"] == "Studio A"; }));
    EXPECT_EQ(Get("/api/v1/labels/62").object["colour"], "#FF0000");
    ASSERT_TRUE(WaitUntil([&] { return NameRecord(62) == "Studio A"; }));
    const uint64_t writes = Get("/api/v1/write").object["id"];

    // The sender repeats itself; an edit made meanwhile stays.
    Put("/api/v1/labels/62", {{"text", "Edited here"}});
    ASSERT_TRUE(WaitUntil([&] { return NameRecord(62) == "Edited here"; }));
    for (int i = 0; i < 3; ++i)
        SendDatagram(TestPorts::Server.At(141), packet);
    std::string metrics;
    ASSERT_TRUE(WaitUntil([&] {
        metrics = Get("/metrics").body;
        return metrics.find("panelmark_tsl_repeats_total 3\n") != std::string::npos;
    })) << metrics;
    EXPECT_NE(metrics.find("panelmark_tsl_unmapped_total 4\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("panelmark_label_edits_total{origin=\"tsl\"} 1\n"), std::string::npos);
    EXPECT_EQ(Get("/api/v1/labels/62").object["text"], "Edited here");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Get("/api/v1/write").object["id"], writes + 1);

    // A new text from the controller is an edit again.
    SendDatagram(TestPorts::Server.At(141), Packet50(0, {Dmsg(7, 0, Ascii("Studio B"))}));
    ASSERT_TRUE(WaitUntil([&] { return NameRecord(62) == "Studio B"; }));
}

TEST_F(Tsl, ABadMapStopsTheStart)
{
    StartDevice(TestPorts::Server.At(142));
    TempDir::WriteFile(dir.File("tsl-map.csv"), "index,slot\r\n7,36\r\n");
    ServerOptions options;
    options.tslUdp = TestPorts::Server.At(143);
    server = std::make_unique<Server>();
    EXPECT_EQ(server->Start(OptionsFor(TestPorts::Server.At(142), options), log), ServerExitBadUsage);
    EXPECT_NE(log.str().find("tsl-map.csv"), std::string::npos) << log.str();
}

} // namespace
