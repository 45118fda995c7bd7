#pragma once
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// The server's event stream (Server-Sent Events) as it arrives, in pieces of
// any size: Take() gives the events that a piece completes, each with its
// "id", "event" and "data" fields; a frame without "event" is none.
class EventStreamParser
{
  public:
    struct Frame {
        uint64_t id = 0;
        std::string name;
        std::string data; // empty when the frame has no data line
    };

    std::vector<Frame> Take(const char* data, size_t length)
    {
        std::vector<Frame> frames;
        buffer_.append(data, length);
        for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos; buffer_.erase(0, end + 2)) {
            Frame frame;
            std::istringstream lines(buffer_.substr(0, end));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("id: ", 0) == 0)
                    frame.id = std::stoull(line.substr(4));
                else if (line.rfind("event: ", 0) == 0)
                    frame.name = line.substr(7);
                else if (line.rfind("data: ", 0) == 0)
                    frame.data = line.substr(6);
            }
            if (!frame.name.empty())
                frames.push_back(std::move(frame));
        }
        return frames;
    }

  private:
    std::string buffer_;
};
