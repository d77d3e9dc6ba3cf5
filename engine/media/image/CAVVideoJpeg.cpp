/*
 * Runs libjpeg from memory to memory, with small callbacks standing in for its error, source and
 * destination handling. Decode and Encode each set up their own error manager and jump target on
 * the stack, then create the codec, attach the buffers and move one row at a time. A callback that
 * runs out of data or room raises a libjpeg error, which lands in the setjmp branch, where the
 * codec is destroyed and 0 returned. Output sizes and dimensions are written only on success,
 * though out may already hold part of a result.
 */
#include "CAVVideoJpeg.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

namespace {

// The error manager: an error jumps back to the call that met it.
struct JpegError {
    // Must stay first: ErrorExit casts the library's pointer to this member back to the whole
    // JpegError.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Warnings and traces are not printed: the result says what happened.
void OutputMessage(j_common_ptr)
{
}

void InitError(JpegError* err)
{
    // Fills in the whole table, so the two overrides have to come after it.
    jpeg_std_error(&err->pub);
    err->pub.error_exit = ErrorExit;
    err->pub.output_message = OutputMessage;
}

// Source over the whole given block: there is never more to fill, so a
// decoder that wants more has met the end of the data.
void SourceInit(j_decompress_ptr)
{
}

boolean SourceFill(j_decompress_ptr cinfo)
{
    ERREXIT(cinfo, JERR_INPUT_EOF);
    // Not reached, as ERREXIT jumps away; it only satisfies the signature.
    return FALSE;
}

void SourceSkip(j_decompress_ptr cinfo, long count)
{
    jpeg_source_mgr* src = cinfo->src;
    if (count <= 0)
        return;
    // Clamped to what is left: skipping 500 with 200 remaining leaves 0, and the next read then
    // fails in SourceFill.
    const size_t n = static_cast<size_t>(count) < src->bytes_in_buffer ? static_cast<size_t>(count)
                                                                       : src->bytes_in_buffer;
    src->next_input_byte += n;
    src->bytes_in_buffer -= n;
}

void SourceTerm(j_decompress_ptr)
{
}

// Destination over the given room: a full room is an error.
void DestInit(j_compress_ptr)
{
}

boolean DestEmpty(j_compress_ptr cinfo)
{
    ERREXIT(cinfo, JERR_BUFFER_SIZE);
    return FALSE;
}

void DestTerm(j_compress_ptr)
{
}

// Bytes from one row to the next: 5 pixels of 3 components take 15 bytes, and (15 + 3) & ~3 gives
// 16.
uint32_t Stride(uint32_t width, uint32_t components)
{
    return (width * components + 3) & ~3u;
}

} // namespace

int CAVVideoJpeg::Decode(const uint8_t* data, uint32_t dataSize, uint8_t* out, uint32_t* size,
                         uint32_t* width, uint32_t* height) const
{
    if (!data || !size || !width || !height)
        return 0;
    jpeg_decompress_struct cinfo{};
    JpegError err;
    jpeg_source_mgr src;
    InitError(&err);
    // Set before the create call, which can already report errors through it.
    cinfo.err = &err.pub;
    // The jump runs no destructors, so keep objects that need one out of the code below.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    jpeg_create_decompress(&cinfo);
    src.next_input_byte = data;
    src.bytes_in_buffer = dataSize;
    src.init_source = SourceInit;
    src.fill_input_buffer = SourceFill;
    src.skip_input_data = SourceSkip;
    src.resync_to_restart = jpeg_resync_to_restart;
    src.term_source = SourceTerm;
    cinfo.src = &src;
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
        ERREXIT(&cinfo, JERR_NO_IMAGE);
    if (!out) {
        // The size alone needs no decoding: the header gives it.
        jpeg_calc_output_dimensions(&cinfo);
        if (cinfo.output_width > kMaxWidth)
            ERREXIT(&cinfo, JERR_IMAGE_TOO_BIG);
        *width = cinfo.output_width;
        *height = cinfo.output_height;
        *size = cinfo.output_height * cinfo.output_components * cinfo.output_width;
        jpeg_destroy_decompress(&cinfo);
        return 1;
    }
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width > kMaxWidth)
        ERREXIT(&cinfo, JERR_IMAGE_TOO_BIG);
    const uint32_t stride = Stride(cinfo.output_width, cinfo.output_components);
    // Room is checked with padding, the result reported without: a 5 x 2 RGB image needs 32 bytes
    // and answers 30. The 64-bit product cannot wrap.
    if (static_cast<uint64_t>(*size) < static_cast<uint64_t>(stride) * cinfo.output_height)
        ERREXIT(&cinfo, JERR_BUFFER_SIZE);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out + static_cast<size_t>(cinfo.output_scanline) * stride;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
            ERREXIT(&cinfo, JERR_INPUT_EOF);
    }
    jpeg_finish_decompress(&cinfo);
    *width = cinfo.output_width;
    *height = cinfo.output_height;
    *size = cinfo.output_height * cinfo.output_components * cinfo.output_width;
    jpeg_destroy_decompress(&cinfo);
    return 1;
}

int CAVVideoJpeg::Encode(const uint8_t* rows, uint32_t rowsSize, uint32_t width, uint32_t height,
                         uint8_t* out, uint32_t* size) const
{
    if (!rows || !out || !size || width == 0 || width > kMaxWidth || height == 0 ||
        height > JPEG_MAX_DIMENSION)
        return 0;
    const uint32_t stride = Stride(width, 3);
    if (rowsSize < static_cast<uint64_t>(stride) * height)
        return 0;
    jpeg_compress_struct cinfo{};
    JpegError err;
    jpeg_destination_mgr dest;
    InitError(&err);
    cinfo.err = &err.pub;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return 0;
    }
    jpeg_create_compress(&cinfo);
    dest.next_output_byte = out;
    // Counted down as the library writes; what remains is subtracted from the room at the end, so
    // 1000 with 400 left answers 600.
    dest.free_in_buffer = *size;
    dest.init_destination = DestInit;
    dest.empty_output_buffer = DestEmpty;
    dest.term_destination = DestTerm;
    cinfo.dest = &dest;
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space set already, and resets the tables that the quality call then scales.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, m_quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row =
            const_cast<uint8_t*>(rows) + static_cast<size_t>(cinfo.next_scanline) * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Flushes the last coded bytes, so free_in_buffer is final only after this.
    jpeg_finish_compress(&cinfo);
    *size -= static_cast<uint32_t>(dest.free_in_buffer);
    jpeg_destroy_compress(&cinfo);
    return 1;
}
