#pragma once
// Pieces of the Task Scheduler code that the tests under Wine reach: small
// owners of COM objects, texts and variants (mingw-w64 has no _com_ptr_t,
// _bstr_t or _variant_t), the result texts, and the steps that fill a new
// task definition from the data.
#include "host/platform/windows/win_text.h"

#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/common/task_definition.h"

namespace host::platform::internal {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For a call that hands out a new reference.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(std::wstring_view text) : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

// VT_EMPTY, or VT_BSTR with a text (an empty text is still a text).
class Variant {
 public:
  Variant() { VariantInit(&value_); }
  explicit Variant(std::wstring_view text) : Variant() {
    value_.vt = VT_BSTR;
    value_.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  ~Variant() { VariantClear(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  // Lent to a call that takes the VARIANT by value and does not keep it.
  const VARIANT& get() const { return value_; }

 private:
  VARIANT value_;
};

// The calling thread in a single-threaded apartment for the operation: one
// uninitialisation balances a successful initialisation (S_OK or S_FALSE);
// a thread in the other apartment mode is left as it is.
class ComApartment {
 public:
  ComApartment() : initialized_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComApartment() { leave(); }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  void leave() {
    if (initialized_) CoUninitialize();
    initialized_ = false;
  }

 private:
  bool initialized_;
};

// The system's text for a COM result code, in the user's language, UTF-8.
std::string resultText(HRESULT code);

// A failed step: the prefix of its message and the failed call's result.
struct StepFailure {
  const char* prefix;
  HRESULT result;
};
using StepResult = std::optional<StepFailure>;

// The steps of filling a new definition, in their order. Those whose outcome
// does not count give nothing back.
void setRegistrationInfo(ITaskDefinition& definition, const TaskDefinition& task);
StepResult setPrincipal(ITaskDefinition& definition, const TaskDefinition& task);
StepResult addTriggers(ITaskDefinition& definition, const TaskDefinition& task);
StepResult addActions(ITaskDefinition& definition, const TaskDefinition& task);
// Fails when the action is not an executable action or a field cannot be set.
StepResult setExecAction(IAction& action, const TaskExecAction& data);
void setSettings(ITaskDefinition& definition, const TaskDefinition& task);

}  // namespace host::platform::internal
