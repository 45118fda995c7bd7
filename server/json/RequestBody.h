#pragma once
#include "labels/flows/FlowObserver.h"
#include "labels/model/SlotTable.h"
#include "labels/model/Style.h"
#include "platform/Result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bodies and path parts of the requests, checked whole before anything
// changes.

inline constexpr size_t MaxTextCharacters = 255;
// The label a text from elsewhere (TSL, a router) sets: a label holds at most
// MaxTextCharacters characters, and a longer text is cut there.
std::string LabelTextCut(const std::string& text);

// Why a request is refused: the kind of failure (Refused, or NotFound for a
// slot that is not there) and a sentence a person can read, and for a list
// the entry it concerns. The routes give the kind its status.
struct BodyError {
    FailureKind kind = FailureKind::Refused;
    std::string message;
    int index = -1; // the entry of a list; -1 for none
};

// What a request asks of one label.
struct LabelChange {
    int slot = NoSlot;
    std::optional<std::string> text;
    std::optional<uint32_t> colour; // 0x00BBGGRR
};

// The body as one JSON object; an empty body counts as {} when `emptyIsObject`.
bool ParseJsonObject(const std::string& body, nlohmann::json& object, BodyError& error, bool emptyIsObject = false);

// A slot of the path, in decimal without leading zeros: one of the 99
// sources, else 404.
bool ParseSlot(const std::string& text, int& slot, BodyError& error);

// {"text": ..., "colour": ...}, either or both, nothing else ("color" for
// "colour" too, not both).
bool ParseLabelChange(const nlohmann::json& object, LabelChange& change, BodyError& error);

// {"labels": [{"slot": n, "text": ..., "colour": ...}, ...]}: no slot twice.
bool ParseLabelChanges(const nlohmann::json& object, std::vector<LabelChange>& changes, BodyError& error);

// Any subset of {"font", "size", "bold", "adjust", "fixed", "width"} applied
// to `style`: the ranges of the editor's boxes, a face among `faces` (any
// case; the installed name is kept).
bool ParseStyleChange(const nlohmann::json& object, const std::vector<std::string>& faces, LabelStyle& style,
                      BodyError& error);

// {"mode": "changed"} or {"mode": "full"}; {} is "changed".
bool ParseWriteMode(const nlohmann::json& object, WriteMode& mode, BodyError& error);

// A text a label may hold: UTF-8 of at most MaxTextCharacters characters,
// and no control character (CheckLabelCharacters).
bool CheckLabelText(const std::string& text, std::string& why);
