// The raw LZMA1 decoder behind the reader, driven by liblzma with the program's own memory.
#include "reader_internal.h"

#include <lzma.h>

struct ArchiveDecoder {
    lzma_stream Stream;
    lzma_allocator Allocator;
    StreamState State;
};

// Every block liblzma asks for, its dictionary included, comes from MemAlloc. The dictionary
// still costs physical memory only as far as the stream fills it: a heap block that large is
// served from fresh pages of its own, which the system hands out zeroed without touching them,
// and liblzma writes its dictionary front to back.
static void *DecoderAlloc(void *, size_t count, size_t size)
{
    if (size != 0 && count > static_cast<size_t>(-1) / size)
        return nullptr;
    return MemAlloc(count * size);
}

static void DecoderFree(void *, void *block)
{
    MemFree(block);
}

DWORD DecodeLzmaProperties(const BYTE *properties, LzmaProperties *decoded)
{
    BYTE first = properties[0];
    UINT32 dictionary = static_cast<UINT32>(properties[1]) |
                        static_cast<UINT32>(properties[2]) << 8 |
                        static_cast<UINT32>(properties[3]) << 16 |
                        static_cast<UINT32>(properties[4]) << 24;
    if (first > ARCHIVE_PROPERTIES_MAX)
        return ERROR_DLL_INIT_FAILED;
    decoded->Lc = first % 9;
    decoded->Lp = (first / 9) % 5;
    decoded->Pb = first / 45;
    decoded->DictionarySize = dictionary ? dictionary : 1;
    return 0;
}

DWORD CreateArchiveDecoder(const BYTE *properties, ArchiveDecoder **result)
{
    DWORD error = 0;
    ArchiveDecoder *decoder = nullptr;
    LzmaProperties decoded;
    lzma_options_lzma options;
    lzma_filter filters[2];
    lzma_ret ret;

    *result = nullptr;
    error = DecodeLzmaProperties(properties, &decoded);
    if (error)
        goto Cleanup;
    decoder = static_cast<ArchiveDecoder *>(MemAlloc(sizeof(ArchiveDecoder)));
    if (!decoder) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto Cleanup;
    }
    decoder->Allocator.alloc = DecoderAlloc;
    decoder->Allocator.free = DecoderFree;
    decoder->Allocator.opaque = nullptr;
    decoder->Stream.allocator = &decoder->Allocator;

    lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT);
    options.lc = decoded.Lc;
    options.lp = decoded.Lp;
    options.pb = decoded.Pb;
    options.dict_size = decoded.DictionarySize;
    options.preset_dict = nullptr;
    options.preset_dict_size = 0;
    filters[0].id = LZMA_FILTER_LZMA1;
    filters[0].options = &options;
    filters[1].id = LZMA_VLI_UNKNOWN;
    filters[1].options = nullptr;

    // liblzma answers lc + lp above 4 with an options or programming error; both mean the
    // properties cannot be decoded here.
    ret = lzma_raw_decoder(&decoder->Stream, filters);
    if (ret == LZMA_MEM_ERROR) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto Cleanup;
    }
    if (ret != LZMA_OK) {
        error = ERROR_DLL_INIT_FAILED;
        goto Cleanup;
    }
    *result = decoder;
    decoder = nullptr;

Cleanup:
    ReleaseArchiveDecoder(&decoder);
    return error;
}

void ReleaseArchiveDecoder(ArchiveDecoder **decoder)
{
    if (!*decoder)
        return;
    lzma_end(&(*decoder)->Stream);
    MemFree(*decoder);
    *decoder = nullptr;
}

DWORD DecodePiece(ArchiveDecoder *decoder, ReadBuffer *input, BYTE *destination, DWORD count,
                  DWORD *produced)
{
    lzma_stream *stream = &decoder->Stream;
    DWORD error = 0;

    *produced = 0;
    if (decoder->State.Ended || count == 0)
        return 0;
    stream->next_out = destination;
    stream->avail_out = count;
    // The decoder is asked first and given input only when it has used up what it holds, so
    // that a request the decoder can answer from its own state never reads the file.
    for (;;) {
        lzma_ret ret = lzma_code(stream, LZMA_RUN);
        if (ret == LZMA_STREAM_END) {
            decoder->State.Ended = TRUE;
            break;
        }
        if (ret != LZMA_OK) {
            error = ERROR_READ_FAULT;
            break;
        }
        if (stream->avail_out == 0)
            break;
        if (stream->avail_in == 0 &&
            !SupplyDecoderInput(input, &stream->next_in, &stream->avail_in)) {
            error = ERROR_READ_FAULT;
            break;
        }
    }
    *produced = count - static_cast<DWORD>(stream->avail_out);
    stream->next_out = nullptr;
    stream->avail_out = 0;
    return error;
}

StreamState *DecoderStreamState(ArchiveDecoder *decoder)
{
    return decoder ? &decoder->State : nullptr;
}
