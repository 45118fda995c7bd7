#pragma once
// ASSERT_TRUE(Succeeded(call())): a Result that failed shows its reason.
#include "platform/Result.h"

#include <gtest/gtest.h>

template <class T>::testing::AssertionResult Succeeded(const Result<T>& result)
{
    if (result)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.Why().reason;
}
