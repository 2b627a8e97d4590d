// qtxogif._core: the library's conversions for Python. Each conversion runs
// with the GIL released; it is taken back only to call the progress
// function, which the library calls on the converting thread, so Python
// threads convert side by side.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "filter/api.h"
#include "qtxogif.h"

namespace {

PyObject* errorType = nullptr; // qtxogif.Error, from qtxogif._error

// What a progress function's exception makes the library return: outside
// the result codes, and never seen by the caller, who gets the exception.
constexpr int16_t kCancelled = -1;

// An exception kept across the library's call, to be raised once the GIL is
// back on the way out.
class PendingException {
  public:
    bool held() const { return held_; }
#if PY_VERSION_HEX >= 0x030C0000
    void take() {
        value_ = PyErr_GetRaisedException();
        held_ = true;
    }
    void raise() {
        PyErr_SetRaisedException(value_);
        value_ = nullptr;
        held_ = false;
    }

  private:
    PyObject* value_ = nullptr;
#else
    // (An exception set from C may have no value until it is normalised.)
    void take() {
        PyErr_Fetch(&type_, &value_, &traceback_);
        held_ = true;
    }
    void raise() {
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
        held_ = false;
    }

  private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
    bool held_ = false;
};

// One conversion's hold on the interpreter: the thread state saved while the
// GIL is released, and the Python progress function with what it raised.
struct Unlocked {
    PyObject* progress = nullptr; // borrowed from the call's arguments
    PyThreadState* thread = nullptr;
    PendingException exception;

    void release() { thread = PyEval_SaveThread(); }
    void reacquire() {
        PyEval_RestoreThread(thread);
        thread = nullptr;
    }
};

// The library's progress function: the GIL for the Python call, and a cancel
// when it raises.
int16_t ReportProgress(uint16_t value, void* context) {
    Unlocked& call = *static_cast<Unlocked*>(context);
    if (call.exception.held()) return kCancelled;
    call.reacquire();
    PyObject* number = PyLong_FromLong(value);
    PyObject* result = number ? PyObject_CallFunctionObjArgs(call.progress, number, nullptr) : nullptr;
    Py_XDECREF(number);
    if (result) {
        Py_DECREF(result);
    } else {
        call.exception.take();
    }
    call.release();
    return call.exception.held() ? kCancelled : 0;
}

// qtxogif.Error(message, code, reason) for a result code.
PyObject* NewError(int code, int reason) {
    return PyObject_CallFunction(errorType, "sii", QtxResultMessage(static_cast<int16_t>(code)), code, reason);
}

// Raises `exception` (a new reference) as `raise exception from cause`
// would; `cause` is a new reference, taken over.
void RaiseFrom(PyObject* exception, PyObject* cause) {
    PyException_SetCause(exception, cause);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    Py_DECREF(exception);
}

// The result codes that concern the output file; the others name the input.
bool IsOutputCode(int code) {
    return code == QTX_ERR_OUTPUT_DESIGNATOR || code == QTX_ERR_OUTPUT_WRITE || code == QTX_ERR_OUTPUT_OPEN ||
           code == QTX_ERR_OUTPUT_CLOSE;
}

// Raises the Error for a failed conversion. A missing file or a refused
// access is raised as Python's own FileNotFoundError or PermissionError for
// the file concerned, from the Error. `input` and `output` are the names as
// the caller gave them, or null for a conversion in memory.
PyObject* RaiseFailure(int code, int reason, PyObject* input, PyObject* output) {
    PyObject* error = NewError(code, reason);
    if (!error) return nullptr;
    PyObject* name = IsOutputCode(code) ? output : input;
    if (name && (reason == ENOENT || reason == EACCES || reason == EPERM)) {
        // OSError(errno, ...) is made as the subclass for that errno.
        PyObject* system = PyObject_CallFunction(PyExc_OSError, "isO", reason, std::strerror(reason), name);
        if (!system) {
            Py_DECREF(error);
            return nullptr;
        }
        RaiseFrom(system, error);
        return nullptr;
    }
    PyErr_SetObject(errorType, error);
    Py_DECREF(error);
    return nullptr;
}

// The keyword options of convert() and convert_file() into a record.
bool ReadOptions(PyObject* colors, int dither, PyObject* progress, QtxOptions& options, Unlocked& call) {
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.dither = dither ? QTX_DITHER_FLOYD_STEINBERG : QTX_DITHER_NONE;
    options.colors = 256;
    if (colors) {
        PyObject* index = PyNumber_Index(colors);
        if (!index) return false;
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (value == -1 && PyErr_Occurred()) return false;
        // 0 would mean 256 to the library; here it is out of range.
        if (overflow || value < 2 || value > 256) {
            PyObject* error = NewError(QTX_ERR_BAD_OPTIONS, 0);
            if (!error) return false;
            PyObject* bad = PyObject_CallFunction(PyExc_ValueError, "s", "colors must be 2 to 256");
            if (!bad) {
                Py_DECREF(error);
                return false;
            }
            RaiseFrom(bad, error);
            return false;
        }
        options.colors = static_cast<uint16_t>(value);
    }
    if (progress && progress != Py_None) {
        if (!PyCallable_Check(progress)) {
            PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
            return false;
        }
        call.progress = progress;
        options.progress = ReportProgress;
        options.context = &call;
    }
    return true;
}

// The GIF's memory for the library: the storage of a bytes object, made with
// the GIL taken back (the library asks on the converting thread, once for
// most images: the room the image may need), so that the GIF is written
// where Python will hold it, and cut to its length at the end.
struct GifBytes {
    Unlocked* call;
    PyObject* bytes = nullptr;

    static void* Grow(void* context, void* /*old*/, size_t keep, size_t size) {
        GifBytes& gif = *static_cast<GifBytes*>(context);
        if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) return nullptr;
        gif.call->reacquire();
        PyObject* grown = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (grown) {
            if (gif.bytes) std::memcpy(PyBytes_AS_STRING(grown), PyBytes_AS_STRING(gif.bytes), keep);
            Py_XDECREF(gif.bytes);
            gif.bytes = grown;
        } else {
            PyErr_Clear(); // the library answers 64, raised as its Error
        }
        gif.call->release();
        return grown ? PyBytes_AS_STRING(grown) : nullptr;
    }
};

PyDoc_STRVAR(convertDoc,
             "convert($module, data, /, *, colors=256, dither=True, progress=None)\n--\n\n"
             "Convert a BMP file image held in memory into a GIF87a image.\n\n"
             "data is any bytes-like object holding the whole BMP file. A bitmap with\n"
             "a palette keeps it; a true-colour one of more than `colors` colours\n"
             "(2 to 256) is reduced to that many and dithered unless dither is\n"
             "false. progress, when given, is called with values rising to 1000 on\n"
             "this thread; an exception it raises cancels the conversion and is\n"
             "raised from here. Returns the GIF as bytes; raises qtxogif.Error.");

PyObject* Convert(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", "colors", "dither", "progress", nullptr};
    Py_buffer data;
    PyObject* colors = nullptr;
    int dither = 1;
    PyObject* progress = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$OpO:convert", const_cast<char**>(keywords), &data,
                                     &colors, &dither, &progress))
        return nullptr;
    QtxOptions options;
    Unlocked call;
    if (!ReadOptions(colors, dither, progress, options, call)) {
        PyBuffer_Release(&data);
        return nullptr;
    }
    void* gif = nullptr;
    size_t gifLength = 0;
    GifBytes bytes{&call};
    const qtx::GifMemory memory{GifBytes::Grow, &bytes};
    call.release();
    const int16_t code = qtx::ConvertMemoryInto(data.buf, static_cast<size_t>(data.len), memory, &gif, &gifLength,
                                                &options, qtx::ConversionOptions{});
    call.reacquire();
    PyBuffer_Release(&data);
    PyObject* result = nullptr;
    if (call.exception.held()) {
        call.exception.raise();
    } else if (code != QTX_OK) {
        RaiseFailure(code, options.reason, nullptr, nullptr);
    } else if (bytes.bytes && gif == PyBytes_AS_STRING(bytes.bytes)) {
        // The bytes object is ours alone yet, so it is cut in place.
        result = bytes.bytes;
        bytes.bytes = nullptr;
        if (_PyBytes_Resize(&result, static_cast<Py_ssize_t>(gifLength)) != 0) result = nullptr;
    } else {
        PyErr_SetString(PyExc_SystemError, "qtxogif: the GIF is not where it was written");
    }
    Py_XDECREF(bytes.bytes);
    return result;
}

PyDoc_STRVAR(convertFileDoc,
             "convert_file($module, src, dst, /, *, colors=256, dither=True, progress=None)\n--\n\n"
             "Convert the BMP file src into the GIF file dst.\n\n"
             "src and dst are str, bytes or os.PathLike. The output is all or\n"
             "nothing, as the qtxogif command writes it: a regular file is written\n"
             "beside its target and renamed over it on success, a symbolic link is\n"
             "followed, and an output that is the input file by any name is refused\n"
             "(code 14) before anything is written. colors, dither and progress as\n"
             "for convert(); an exception from progress leaves nothing written, but\n"
             "for one raised at its last call, 1000, which comes once the GIF is\n"
             "complete and is followed by the rename. Raises FileNotFoundError or\n"
             "PermissionError (from a qtxogif.Error) for a missing or forbidden file,\n"
             "qtxogif.Error otherwise.");

PyObject* ConvertFile(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", "", "colors", "dither", "progress", nullptr};
    PyObject* src = nullptr;
    PyObject* dst = nullptr;
    PyObject* colors = nullptr;
    int dither = 1;
    PyObject* progress = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OpO:convert_file", const_cast<char**>(keywords), &src,
                                     &dst, &colors, &dither, &progress))
        return nullptr;
    PyObject* srcName = nullptr;
    PyObject* dstName = nullptr;
    if (!PyUnicode_FSConverter(src, &srcName)) return nullptr;
    if (!PyUnicode_FSConverter(dst, &dstName)) {
        Py_DECREF(srcName);
        return nullptr;
    }
    QtxOptions options;
    Unlocked call;
    PyObject* result = nullptr;
    if (ReadOptions(colors, dither, progress, options, call)) {
        const char* input = PyBytes_AS_STRING(srcName);
        const char* output = PyBytes_AS_STRING(dstName);
        call.release();
        const int16_t code = QtxConvertFileEx(input, output, &options);
        call.reacquire();
        if (call.exception.held()) {
            call.exception.raise();
        } else if (code != QTX_OK) {
            RaiseFailure(code, options.reason, src, dst);
        } else {
            Py_INCREF(Py_None);
            result = Py_None;
        }
    }
    Py_DECREF(srcName);
    Py_DECREF(dstName);
    return result;
}

// A memory image designator, little-endian as the exports read it.
struct Designator {
    uint8_t bytes[QTX_DESIGNATOR_SIZE] = {0, 'm'};

    void putLong(int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint32_t getLong(int at) const {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + i];
        return v;
    }
    uint16_t block() const { return QtxBlockFromFarPointer(getLong(QTX_DESIGNATOR_DATA)); }
    ~Designator() {
        if (const uint16_t b = block()) QtxBlockFree(b);
    }
};

// The legacy conversion, memory to memory, called with the GIL released:
// the result code and, on success, the GIF as bytes in *gif (null when they
// could not be made, with the exception set).
int16_t SaveGifInBlocks(const Py_buffer& data, PyObject** gif, Unlocked& call) {
    Designator input;
    Designator output;
    // The largest block is 1 GiB; a larger bitmap gets no block, as a host
    // of the filter would get none.
    if (data.len > 0) {
        const uint16_t block = static_cast<uint64_t>(data.len) <= UINT32_MAX ? QtxBlockAlloc(static_cast<uint32_t>(data.len)) : 0;
        if (!block) return QTX_ERR_NO_MEMORY;
        std::memcpy(QtxBlockAddress(block), data.buf, static_cast<size_t>(data.len));
        input.putLong(QTX_DESIGNATOR_DATA, QtxBlockFarPointer(block));
        input.putLong(QTX_DESIGNATOR_LENGTH, static_cast<uint32_t>(data.len));
        input.bytes[QTX_DESIGNATOR_DISCARD] = 1;
    }
    const int16_t code = QTXSAVEGIF(input.bytes, output.bytes, nullptr);
    if (code != QTX_OK) return code;
    const uint16_t block = output.block();
    const uint32_t length = output.getLong(QTX_DESIGNATOR_LENGTH);
    if (!block || length > QtxBlockSize(block)) return QTX_ERR_OUTPUT_WRITE;
    call.reacquire();
    *gif = PyBytes_FromStringAndSize(static_cast<const char*>(QtxBlockAddress(block)), length);
    call.release();
    return QTX_OK;
}

PyDoc_STRVAR(convertLegacyDoc,
             "convert_legacy($module, data, /)\n--\n\n"
             "Convert a BMP file image through the legacy export, QTXSAVEGIF.\n\n"
             "For hosts that need exactly the old filter's bytes and result codes:\n"
             "the bitmap goes in and the GIF comes out through memory image\n"
             "designators, with no progress reports. Only what the old filter read\n"
             "converts (1, 4 or 8 bits per pixel, uncompressed, bottom-up, a 40- or\n"
             "12-byte header). Returns the GIF as bytes; raises qtxogif.Error.");

PyObject* ConvertLegacy(PyObject*, PyObject* arg) {
    Py_buffer data;
    if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) != 0) return nullptr;
    PyObject* gif = nullptr;
    Unlocked call;
    call.release();
    const int16_t code = SaveGifInBlocks(data, &gif, call);
    call.reacquire();
    PyBuffer_Release(&data);
    if (code != QTX_OK) return RaiseFailure(code, 0, nullptr, nullptr);
    return gif; // null when the bytes object could not be made
}

PyMethodDef methods[] = {
    {"convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Convert)),
     METH_VARARGS | METH_KEYWORDS, convertDoc},
    {"convert_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ConvertFile)),
     METH_VARARGS | METH_KEYWORDS, convertFileDoc},
    {"convert_legacy", ConvertLegacy, METH_O, convertLegacyDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT,
    "qtxogif._core",
    "The library's conversions; use them through the qtxogif package.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__core(void) {
    PyObject* errors = PyImport_ImportModule("qtxogif._error");
    if (!errors) return nullptr;
    errorType = PyObject_GetAttrString(errors, "Error");
    Py_DECREF(errors);
    if (!errorType) return nullptr;
    PyObject* module = PyModule_Create(&moduleDef);
    if (!module) return nullptr;
    if (PyModule_AddStringConstant(module, "library_version", QtxVersion()) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
