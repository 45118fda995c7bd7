/*
 * Turns the texts that the listener receives into label edits and drops those that repeat the last
 * one of the same display and slot. Each text is checked against the remembered ones under the
 * mutex, which is released before the model is edited. With a store, the remembered texts outlive
 * a restart.
 */
#include "server/TslInput.h"

#include "platform/CodePage.h"
#include "server/LabelModel.h"
#include "server/RequestBody.h"
#include "server/store/ServerStore.h"

TslInput::TslInput(LabelModel& model, ServerStore* store) : model_(model), store_(store)
{
    if (store_)
        for (const auto& [key, text] : store_->TslTexts())
            last_[{uint16_t(key.first), key.second}] = text;
}

TslInput::~TslInput()
{
    // last_ and mutex_ are destroyed before listener_, whose callback uses them, so it has to be
    // stopped first.
    Stop();
}

bool TslInput::Start(const TslListenerOptions& options, TslMap map, std::string& error)
{
    listener_ = std::make_unique<TslListener>(options, std::move(map), [this](const TslText& text) { Take(text); });
    if (!listener_->Start(&error)) {
        listener_.reset();
        return false;
    }
    return true;
}

void TslInput::Stop()
{
    if (listener_)
        listener_->Stop();
}

int TslInput::UdpPort() const
{
    return listener_ ? listener_->UdpPort() : -1;
}

int TslInput::TcpPort() const
{
    return listener_ ? listener_->TcpPort() : -1;
}

TslCounters TslInput::Counters() const
{
    return listener_ ? listener_->Counters() : TslCounters{};
}

void TslInput::Take(const TslText& text)
{
    {
        std::lock_guard lock(mutex_);
        const auto [last, first] = last_.try_emplace({text.index, text.slot}, text.text);
        if (!first && last->second == text.text) {
            ++repeats_;
            return;
        }
        last->second = text.text;
        std::string why;
        if (store_ && !store_->SaveTslText(text.index, text.slot, text.text, why))
            last_.erase(last); // taken again when it repeats
    }
    // A label holds at most so many characters; a longer text is cut there.
    std::u32string codes = DecodeUtf8(text.text);
    // Cut by code points and not by bytes, so no UTF-8 sequence is split.
    if (codes.size() > MaxTextCharacters)
        codes.resize(MaxTextCharacters);
    const std::string label = EncodeUtf8(codes);
    // Drops the port: "host:4000" becomes "host". The last colon counts, since an IPv6 address has
    // others.
    const ChangeSource source{"tsl", text.peer.substr(0, text.peer.rfind(':')), "tsl"};
    model_.Edit(
        [&](LabelDocument& store, const FlashContents&) {
            if (!store.Labels().SetText(text.slot, label, EditOrigin::Tsl))
                ++repeats_;
        },
        &source);
}
