#include "support/recording_data_file.h"

#include <cstdio>

#include "standin_host/standin.h"

namespace gbntest {

namespace {

int g_destroyed = 0;

// Calls the recorder with the parameters exactly as the operation declares
// them, so a reference is seen as the address it refers to.
template <class F>
struct Recorder;
template <class R, class C, class... P>
struct Recorder<R (C::*)(P...)> {
    RecordingDataFile* self;
    const char* op;
    R operator()(P... a) const { return self->Note<R>(op, std::vector<RecordedArg>{EncodeArg<P>(a)...}); }
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const RecordedArg& a) {
    if (a.address) {
        char text[32];
        std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(a.bits));
        return os << "address " << text;
    }
    return os << "value " << static_cast<int64_t>(a.bits);
}

RecordingDataFile::RecordingDataFile() : CDataFile() {
    CDataFile::Initialize();
    m_release = [](COrvane* object) { delete static_cast<RecordingDataFile*>(object); };
}

RecordingDataFile::~RecordingDataFile() {
    CDataFile::ClearMem();
    CDataFile::Initialize();
    ++g_destroyed;
}

int RecordingDataFile::Destroyed() { return g_destroyed; }

#define RECORDING_DEF(kind, ret, Op, params, args) \
    ret RecordingDataFile::Op params { return Recorder<decltype(&RecordingDataFile::Op)>{this, #Op} args; }
ORVANE_INTERFACE(RECORDING_DEF)
#undef RECORDING_DEF

RegisteredRecorder::RegisteredRecorder()
    : m_handle(QXHost_NewDataFileHandle()), m_file(new RecordingDataFile), m_registered(false) {
    m_registered = InitKDXMS(m_handle, m_file);
    // whatever the registry asked of the object is not the test's business
    m_file->ClearCalls();
}

RegisteredRecorder::~RegisteredRecorder() {
    if (!m_registered) {
        m_file->Release();
        return;
    }
    // a file unregistered meanwhile went with its registration
    if (alive()) DeleteKDX(m_file);
}

bool RegisteredRecorder::alive() const { return m_registered && GetCurrentKDX(m_handle) == m_file; }

}  // namespace gbntest
