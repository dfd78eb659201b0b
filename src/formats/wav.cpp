// wav.cpp: RIFF WAVE files, with the big-endian RIFX form and RF64: PCM,
// IEEE float, u-law, A-law, MS ADPCM, IMA ADPCM, GSM 06.10 (WAV49, through
// libgsm) and the extensible fmt form.
#include "adpcm.h"
#include "adpcm_blocks.h"
#include "gsm_frames.h"
#include "zfi.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Tags of the fmt chunk. wav_take_encoding() accepts seven of them: PCM, the two ADPCM forms,
// float, A-law, u-law and GSM. EXTENSIBLE is swapped for its sub-format's tag before that. The
// others are here so that a refusal can name the form.
constexpr uint16_t WAVE_FORMAT_UNKNOWN = 0x0000;
constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
constexpr uint16_t WAVE_FORMAT_ADPCM = 0x0002;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr uint16_t WAVE_FORMAT_ALAW = 0x0006;
constexpr uint16_t WAVE_FORMAT_MULAW = 0x0007;
constexpr uint16_t WAVE_FORMAT_OKI_ADPCM = 0x0010;
constexpr uint16_t WAVE_FORMAT_IMA_ADPCM = 0x0011;
constexpr uint16_t WAVE_FORMAT_DIGISTD = 0x0015;
constexpr uint16_t WAVE_FORMAT_DIGIFIX = 0x0016;
constexpr uint16_t WAVE_FORMAT_DOLBY_AC2 = 0x0030;
constexpr uint16_t WAVE_FORMAT_GSM610 = 0x0031;
constexpr uint16_t WAVE_FORMAT_ROCKWELL_ADPCM = 0x003B;
constexpr uint16_t WAVE_FORMAT_ROCKWELL_DIGITALK = 0x003C;
constexpr uint16_t WAVE_FORMAT_G721_ADPCM = 0x0040;
constexpr uint16_t WAVE_FORMAT_G728_CELP = 0x0041;
constexpr uint16_t WAVE_FORMAT_MPEG = 0x0050;
constexpr uint16_t WAVE_FORMAT_MPEGLAYER3 = 0x0055;
constexpr uint16_t WAVE_FORMAT_G726_ADPCM = 0x0064;
constexpr uint16_t WAVE_FORMAT_G722_ADPCM = 0x0065;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Data sizes that streaming writers store when the length is not known.
constexpr uint32_t wav_streaming_size = 0x7FFFF000;
// RF64 stores this same value to say that the true size is in the ds64 chunk, so wav_read_data()
// takes it as "not known" only when the file is not RF64.
constexpr uint32_t wav_unknown_size = 0xFFFFFFFF;
constexpr uint32_t gsm_block_align = zfi::gsm_wav49_block_bytes;
// A WAV49 block packs two GSM frames of 160 samples, so a block holds 320. wav_fmt_gsm() accepts
// no other count.
constexpr uint32_t gsm_frames_per_block = 2 * zfi::gsm_frame_samples;
// Limits one ICRD or ISFT text as well as the comment joined from them. The text buffer in
// wav_list_item() is one byte larger, for the terminator.
constexpr size_t wav_max_comment = 254;

// Compared with the file's byte order, when reading and when writing, to decide whether numbers
// have to be swapped.
constexpr bool machine_big_endian = std::endian::native == std::endian::big;

// The default text does double duty: wav_take_encoding() compares the result with "Unknown" to
// tell a known but unsupported form from a tag it has never heard of. No case may therefore return
// exactly that word.
char const *wav_format_name(uint16_t tag)
{
    switch (tag) {
    case WAVE_FORMAT_UNKNOWN:
        return "Microsoft Official Unknown";
    case WAVE_FORMAT_PCM:
        return "Microsoft PCM";
    case WAVE_FORMAT_ADPCM:
        return "Microsoft ADPCM";
    case WAVE_FORMAT_IEEE_FLOAT:
        return "IEEE Float";
    case WAVE_FORMAT_ALAW:
        return "Microsoft A-law";
    case WAVE_FORMAT_MULAW:
        return "Microsoft U-law";
    case WAVE_FORMAT_OKI_ADPCM:
        return "OKI ADPCM format.";
    case WAVE_FORMAT_IMA_ADPCM:
        return "IMA ADPCM";
    case WAVE_FORMAT_DIGISTD:
        return "Digistd format.";
    case WAVE_FORMAT_DIGIFIX:
        return "Digifix format.";
    case WAVE_FORMAT_DOLBY_AC2:
        return "Dolby AC2";
    case WAVE_FORMAT_GSM610:
        return "GSM 6.10";
    case WAVE_FORMAT_ROCKWELL_ADPCM:
        return "Rockwell ADPCM";
    case WAVE_FORMAT_ROCKWELL_DIGITALK:
        return "Rockwell DIGITALK";
    case WAVE_FORMAT_G721_ADPCM:
        return "G.721 ADPCM";
    case WAVE_FORMAT_G728_CELP:
        return "G.728 CELP";
    case WAVE_FORMAT_MPEG:
        return "MPEG";
    case WAVE_FORMAT_MPEGLAYER3:
        return "MPEG Layer 3";
    case WAVE_FORMAT_G726_ADPCM:
        return "G.726 ADPCM";
    case WAVE_FORMAT_G722_ADPCM:
        return "G.722 ADPCM";
    default:
        return "Unknown";
    }
}

// The state of one open stream. It has members with constructors and destructors, so it is made
// with new at start, reached through wav_priv and deleted at stop.
struct wav_state {
    uint64_t num_samples = 0;       // reading: frames still to read; writing: frames written
    // This and block_align are copied from the layout at open. wav_stopwrite() works out from them
    // whether the data came to an odd number of bytes and needs a pad byte.
    uint16_t samples_per_block = 1; // writing
    uint16_t block_align = 0;       // writing
    // File offset of the first data byte. Seeking, the scan for a LIST chunk and the return from
    // that scan all count from it.
    uint64_t data_start = 0;
    uint64_t data_size = 0; // reading: the data chunk's size
    std::string comment;    // ICRD and ISFT texts of a LIST chunk
    // Set when the caller asks for it or when the data chunk has a streaming size. Reading is then
    // not limited by num_samples, and the signal's length is given as 0.
    bool ignore_size = false;
    bool is_rf64 = false;
    // Takes the place of a 32-bit chunk size of 0xFFFFFFFF when wav_find_chunk() looks for the
    // data chunk of an RF64 file.
    uint64_t ds64_data_size = 0;
    // Lets wav_stopwrite() leave the header alone if exactly the announced number of samples
    // arrived, which is what makes writing to a pipe succeed.
    bool header_exact = false; // writing: the header at open carries the true sizes
    // Decided once, at open, and kept for the rewrite at close. The RF64 header is 36 bytes longer
    // than the RIFF one (a ds64 chunk of 8 + 28), so changing form at close would overwrite the
    // first samples.
    bool write_rf64 = false;   // writing: the sizes go in a ds64 chunk (RF64)
    // Kept apart from the signal's channel count, which the user may override: ADPCM blocks are
    // interleaved by the file's own count.
    unsigned channels = 0;     // reading: the fmt chunk's channel count
    zfi::adpcm_blocks adpcm;
    zfi::gsm_frames gsm;
};

struct wav_priv { // zeroed and freed as bytes
    wav_state *state;
};
// A member with a constructor, such as a string, would never be constructed or destroyed in an
// area handled as raw bytes. Such members belong in wav_state.
static_assert(std::is_trivially_copyable_v<wav_priv>);

// Valid only between a successful start and the matching stop: the start functions store the
// pointer as their last step, and the stop functions set it back to null.
wav_state &wav_get(zef_format_t *ft) { return *zfi::priv<wav_priv>(ft).state; }

// The two codecs that go through w.adpcm, with its block buffer and its own frame count, instead
// of the raw sample routines.
bool wav_is_adpcm(zef_encoding_t e)
{
    return e == ZEF_ENCODING_IMA_ADPCM || e == ZEF_ENCODING_MS_ADPCM;
}

// ---- Reading: chunks --------------------------------------------------------------

// Finds the chunk with the given label; on success the stream is at its data.
int wav_find_chunk(zef_format_t *ft, wav_state &w, char const *label, uint64_t *len)
{
    zfi::debug("wav", "Searching for %2x %2x %2x %2x", label[0], label[1], label[2], label[3]);
    for (;;) {
        // The fifth byte stays 0, so the four characters can be compared and printed as a string.
        char id[5] = {};
        if (zfi_reads(ft, id, 4))
            return zfi::fail(ft, ZEF_EHDR, "WAVE file has missing %s chunk", label);
        zfi::debug("wav", "WAV Chunk %s", id);
        uint32_t size;
        if (zfi_readdw(ft, &size))
            return zfi::fail(ft, ZEF_EHDR, "WAVE file %s chunk is too short", id);
        uint64_t length = size;
        // In RF64 the all-ones size means that the real one is elsewhere. The ds64 field read by
        // wav_read_ds64() covers the data chunk alone, so a search for another label cannot step
        // over such a chunk and has to give up.
        if (size == 0xFFFFFFFF && w.is_rf64) {
            if (std::strcmp(label, "data"))
                return zfi::fail(ft, ZEF_EHDR,
                                 "Cannot yet read block sizes of arbitary RF64 chunks, cannot "
                                 "find chunk '%s'",
                                 label);
            length = w.ds64_data_size;
        }
        if (!std::strcmp(label, "ds64") && length == 32) {
            // Some writers stored 32 for a 28-byte ds64 chunk.
            zfi::debug("wav", "Attempting work around for bad ds64 length bug");
            // Probes 28 bytes ahead and comes back. If "fmt " stands there, the chunk is really 28
            // bytes long, and trusting the 32 would start the next search four bytes late, inside
            // the fmt chunk's header. In a file with ds64 right after "WAVE", its data starts at
            // offset 20 and the probe reads at offset 48.
            uint64_t const here = zfi_tell(ft);
            char next[4];
            if (zfi_seeki(ft, static_cast<int64_t>(length - 4), SEEK_CUR) ||
                zfi_readchars(ft, next, 4))
                return zfi::fail(ft, ZEF_EHDR, "WAV chunk appears to have invalid size %ld.",
                                 static_cast<long>(length & 0xFFFFFFFF));
            if (zfi_seeki(ft, static_cast<int64_t>(here), SEEK_SET))
                return zfi::fail(ft, ZEF_EHDR,
                                 "Cannot seek backwards to work around possible broken header.");
            if (!std::memcmp(next, "fmt ", 4)) {
                zfi::debug("wav", "File had libsndfile bug, working around tell=%ld",
                           static_cast<long>(here));
                length -= 4;
            }
        }
        // The length is handed back without the pad byte. wav_read_fmt() and wav_scan_list() add
        // it themselves when they step past their chunk.
        if (!std::strcmp(id, label)) {
            *len = length;
            return ZEF_SUCCESS;
        }
        // RIFF chunks start at even offsets: a chunk of 5 bytes takes up 6, and the pad byte is
        // not part of its stated size.
        length += length & 1;
        // The length can be a 64-bit one from ds64. Above INT64_MAX the cast would give a negative
        // number and move the stream backwards.
        if (length > INT64_MAX || zfi_seeki(ft, static_cast<int64_t>(length), SEEK_CUR))
            return zfi::fail(ft, ZEF_EHDR, "WAV chunk appears to have invalid size %ld.",
                             static_cast<long>(length & 0xFFFFFFFF));
    }
}

// The RF64 sizes: a missing ds64 chunk is no error here (the fmt search
// then starts again after the RIFF header).
int wav_read_ds64(zef_format_t *ft, wav_state &w, uint32_t riff_size)
{
    // The search for ds64 may run past the fmt chunk before it fails, so the place to start again
    // is noted first. A stream that cannot seek stays where the search ended.
    uint64_t const after_wave = zfi_tell(ft);
    uint64_t len;
    if (!wav_find_chunk(ft, w, "ds64", &len)) {
        zfi::debug("wav", "Found ds64 header");
        // Sixteen bytes are the two fields used here, the 64-bit RIFF size and the 64-bit data
        // size. The test also keeps len - 16 below from wrapping round.
        if (len < 16)
            return zfi::fail(ft, ZEF_EHDR, "WAVE file ds64 chunk is too short");
        uint64_t riff64;
        // Both branches move on by eight bytes; the RIFF size itself is not used afterwards.
        if (riff_size == 0xFFFFFFFF ? zfi_readqw(ft, &riff64) : zfi_skipbytes(ft, 8))
            return ZEF_EOF;
        // The data size is the one value kept. In the usual 28-byte chunk the seek then passes the
        // remaining 12 bytes, the sample count and the table length.
        if (zfi_readqw(ft, &w.ds64_data_size) ||
            zfi_seeki(ft, static_cast<int64_t>(len - 16), SEEK_CUR))
            return ZEF_EOF;
    } else if (ft->seekable) {
        if (zfi_seeki(ft, static_cast<int64_t>(after_wave), SEEK_SET))
            return ZEF_EOF;
    }
    // A failed search has recorded its error in the stream. It is cleared because opening goes on
    // without the chunk.
    ft->error_code = 0;
    return ZEF_SUCCESS;
}

// "RIFF", "RIFX" (big-endian) or "RF64", its size, "WAVE", and RF64's sizes.
int wav_read_riff(zef_format_t *ft, wav_state &w)
{
    char magic[4];
    if (zfi_readchars(ft, magic, 4) ||
        (std::memcmp(magic, "RIFF", 4) && std::memcmp(magic, "RIFX", 4) &&
         std::memcmp(magic, "RF64", 4)))
        return zfi::fail(ft, ZEF_EHDR, "WAVE: RIFF header not found");
    bool const big = !std::memcmp(magic, "RIFX", 4);
    if (big)
        zfi::debug("wav", "Found RIFX header");
    w.is_rf64 = !std::memcmp(magic, "RF64", 4);
    // Has to be set before the first number is read, which is the RIFF size just below. RIFX on a
    // little-endian machine differs from the machine's order and gives YES; RIFF on the same
    // machine gives NO.
    ft->encoding.reverse_bytes = big != machine_big_endian ? ZEF_OPTION_YES : ZEF_OPTION_NO;

    uint32_t riff_size;
    if (zfi_readdw(ft, &riff_size))
        return ZEF_EOF;
    // The buffer is used again for the form type. The RIFF size read before it is not checked
    // against the file: it only tells wav_read_ds64() which branch to take.
    if (zfi_readchars(ft, magic, 4) || std::memcmp(magic, "WAVE", 4))
        return zfi::fail(ft, ZEF_EHDR, "WAVE header not found");
    return w.is_rf64 ? wav_read_ds64(ft, w, riff_size) : ZEF_SUCCESS;
}

// One sub-chunk of a LIST chunk, the stream at its data: ICRD and ISFT texts
// into the comment, a cue point with its labelled length into the first loop
// slot; the others are stepped over. False ends the scan.
bool wav_list_item(zef_format_t *ft, wav_state &w, char const *id, uint32_t size)
{
    if (!std::strcmp(id, "ICRD") || !std::strcmp(id, "ISFT")) {
        zfi::debug("wav", "Chunk %s", id);
        // A text of 254 bytes still leaves room for its terminator in the buffer below; one of 255
        // ends the whole scan, and the items after it are not read.
        if (size > wav_max_comment) {
            zfi::warn("wav", "Possible buffer overflow hack attack (%s)!", id);
            return false;
        }
        // The next item is found from this offset and not from where the text read stopped, so a
        // short read does not upset the scan. A text of 5 bytes leads to here + 6, past its pad
        // byte.
        uint64_t const here = zfi_tell(ft);
        char text[wav_max_comment + 1] = {};
        zfi_reads(ft, text, size);
        size_t const n = std::strlen(text);
        // The extra 1 is the newline between texts. With 100 bytes collected, a text of 152 gives
        // 253 and is added, while one of 153 is left out whole and the scan goes on.
        if (w.comment.size() + n + 1 < wav_max_comment) {
            if (!w.comment.empty())
                w.comment += '\n';
            w.comment += text;
        }
        return !zfi_seeki(ft, static_cast<int64_t>(here + size + (size & 1)), SEEK_SET);
    }
    uint32_t pos;
    if (!std::strcmp(id, "cue ")) {
        zfi::debug("wav", "Chunk cue ");
        // The last four bytes of a cue chunk are the sample offset of its last cue point. With a
        // single point the chunk has 28 bytes: 24 are stepped over and 4 are read. The test for 4
        // keeps size - 4 from wrapping.
        if (size < 4 || zfi_seeki(ft, size - 4, SEEK_CUR) || zfi_readdw(ft, &pos))
            return false;
        ft->oob.loops[0].start = pos;
        return true;
    }
    if (!std::strcmp(id, "ltxt")) {
        zfi::debug("wav", "Chunk ltxt");
        if (zfi_readdw(ft, &pos))
            return false;
        ft->oob.loops[0].length = pos - ft->oob.loops[0].start;
        return !(size > 4 && zfi_seeki(ft, size - 4, SEEK_CUR));
    }
    zfi::debug("wav", "Attempting to seek beyond unsupported chunk `%c%c%c%c' of length %ld bytes",
               id[0], id[1], id[2], id[3], static_cast<long>(size));
    // Widened before the pad is added: in 32 bits a size of 0xFFFFFFFF plus 1 would become 0, and
    // the scan would not move.
    return !zfi_seeki(ft, int64_t{size} + (size & 1), SEEK_CUR);
}

// Reads a LIST chunk after the data, to its end or the first fault.
void wav_scan_list(zef_format_t *ft, wav_state &w)
{
    uint64_t skip = w.data_size & 0xFFFFFFFF;
    skip += skip & 1;
    uint64_t len;
    // The search starts behind the data and its pad byte, so a LIST chunk placed before the data
    // is not seen. Finding none does not fail the open: wav_read_header() clears the stream's
    // error state after the scan.
    if (zfi_seeki(ft, static_cast<int64_t>(w.data_start + skip), SEEK_SET) ||
        wav_find_chunk(ft, w, "LIST", &len))
        return;
    w.comment.clear();
    for (;;) {
        char id[5] = {};
        if (zfi_readchars(ft, id, 4))
            return;
        // These are the list's type, four characters with no size after them. The next four bytes
        // are already the id of the first sub-chunk, so no size may be read here.
        if (!std::strcmp(id, "INFO") || !std::strcmp(id, "adtl")) {
            zfi::debug("wav", "Type %s", id);
            continue;
        }
        uint32_t size;
        if (zfi_readdw(ft, &size) || !wav_list_item(ft, w, id, size))
            return;
    }
}

// ---- Reading: the fmt chunk, one function per form ---------------------------------

// The fmt chunk's fields as read so far.
struct wav_fmt {
    uint64_t length = 0;    // the chunk's
    // Whatever reads fmt bytes must take them off here. wav_read_fmt() seeks forward by what is
    // left, and a wrong count would put the search for the data chunk in the middle of something
    // else.
    uint64_t remaining = 0; // its bytes not yet read
    // Two of these can change after they are read: the sub-format's tag replaces tag in the
    // extensible form, and wav_take_size() raises bits to the container's size for PCM such as 12
    // bits.
    uint16_t tag = 0, channels = 0, block_align = 0, bits = 0;
    uint32_t rate = 0, bytes_per_second = 0;
    bool extensible = false;
    // Stays 0 for PCM, A-law, u-law and the extensible form, where wav_read_ext_size() reads
    // nothing. An ADPCM or GSM sub-format inside an extensible chunk is therefore refused by the
    // minimum size tests.
    uint16_t ext_size = 0;         // the size the form's extension states
    uint16_t frames_per_block = 1; // block codecs
    // 2 for the block codecs, otherwise the bits rounded up to whole bytes. wav_take_size() picks
    // an encoding by it when neither the user nor the tag has.
    unsigned decoded_size = 0;     // bytes of a decoded sample
    uint16_t coef_count = 0;       // MS ADPCM's coefficient pairs
    std::vector<int16_t> coefs;
};

// The 16 bytes every fmt chunk starts with.
int wav_read_fmt_common(zef_format_t *ft, wav_state &w, wav_fmt &f)
{
    if (wav_find_chunk(ft, w, "fmt ", &f.length)) {
        // The word "missing" in the message of wav_find_chunk() is what tells an absent chunk from
        // a damaged file, so that message and this test have to change together. Other failures
        // keep the error already recorded.
        if (ft->error_code == ZEF_EHDR && std::strstr(ft->error_text, "missing"))
            return zfi::fail(ft, ZEF_EHDR, "WAVE chunk fmt not found");
        return ZEF_EOF;
    }
    if (f.length < 16)
        return zfi::fail(ft, ZEF_EHDR, "WAVE file fmt chunk is too short");
    // The reads follow the order of the fields in the chunk; wav_write_fmt() writes them in the
    // same order.
    if (zfi_readw(ft, &f.tag) || zfi_readw(ft, &f.channels) || zfi_readdw(ft, &f.rate) ||
        zfi_readdw(ft, &f.bytes_per_second) || zfi_readw(ft, &f.block_align) ||
        zfi_readw(ft, &f.bits))
        return ZEF_EOF;
    f.remaining = f.length - 16;
    return ZEF_SUCCESS;
}

// WAVE_FORMAT_EXTENSIBLE: the sub-format's tag replaces the tag.
int wav_read_extensible(zef_format_t *ft, wav_fmt &f)
{
    // The extension is 22 bytes after its size: 40 bytes in all.
    if (f.length < 40)
        return zfi::fail(ft, ZEF_EHDR, "WAVE file fmt chunk is too short");
    uint16_t ext_size, valid_bits, sub_tag;
    uint32_t channel_mask;
    char guid[14];
    // For a chunk of 40 bytes, remaining starts at 24, drops to 22 after this field and reaches 0
    // after the extension.
    if (zfi_readw(ft, &ext_size))
        return ZEF_EOF;
    f.remaining -= 2;
    if (ext_size < 22)
        return zfi::fail(ft, ZEF_EHDR, "WAVE file fmt chunk is too short");
    // The sub-format is a 16-byte GUID whose first two bytes are an ordinary format tag. The other
    // 14 are read but not compared, so the "amb" files written below are read as PCM too.
    if (zfi_readw(ft, &valid_bits) || zfi_readdw(ft, &channel_mask) || zfi_readw(ft, &sub_tag) ||
        zfi_readchars(ft, guid, 14))
        return ZEF_EOF;
    f.remaining -= 22;
    // Samples of, say, 24 valid bits in 32-bit containers are refused here, because the rest of
    // the reader knows a single size for both.
    if (valid_bits != f.bits)
        return zfi::fail(ft, ZEF_EHDR, "WAVE file fmt with padded samples is not supported yet");
    f.tag = sub_tag;
    // Tells wav_read_ext_size() that the extension's size has already been taken, so that it is
    // not read a second time from the bytes that follow.
    f.extensible = true;
    zfi::report("wav", "EXTENSIBLE");
    return ZEF_SUCCESS;
}

// The encoding the tag names, unless the user's wins; refuses the tags not
// read, and block-coded reading of other data.
int wav_take_encoding(zef_format_t *ft, wav_fmt const &f)
{
    zef_encoding_t const user = ft->encoding.encoding;
    // Stays unknown for PCM, whose tag does not say whether samples are signed. wav_take_size()
    // settles that later by the sample size.
    zef_encoding_t tag_encoding = ZEF_ENCODING_UNKNOWN;
    switch (f.tag) {
    case WAVE_FORMAT_UNKNOWN:
        return zfi::fail(ft, ZEF_EHDR,
                         "WAVE file is in unsupported Microsoft Official Unknown format.");
    case WAVE_FORMAT_PCM:
        // Signed and unsigned are both readings of PCM, so choosing one of them is not reported as
        // an override.
        if (user != ZEF_ENCODING_UNKNOWN && user != ZEF_ENCODING_SIGNED &&
            user != ZEF_ENCODING_UNSIGNED)
            zfi::report("wav", "User options overriding encoding read in .wav header");
        break;
    case WAVE_FORMAT_ADPCM:
        tag_encoding = ZEF_ENCODING_MS_ADPCM;
        break;
    case WAVE_FORMAT_IEEE_FLOAT:
        tag_encoding = ZEF_ENCODING_FLOAT;
        break;
    case WAVE_FORMAT_ALAW:
        tag_encoding = ZEF_ENCODING_ALAW;
        break;
    case WAVE_FORMAT_MULAW:
        tag_encoding = ZEF_ENCODING_ULAW;
        break;
    case WAVE_FORMAT_IMA_ADPCM:
        tag_encoding = ZEF_ENCODING_IMA_ADPCM;
        break;
    case WAVE_FORMAT_GSM610:
        tag_encoding = ZEF_ENCODING_GSM;
        break;
    default:
        // The tags with a name are known forms not read here.
        if (std::strcmp(wav_format_name(f.tag), "Unknown"))
            return zfi::fail(ft, ZEF_EHDR, "WAV file encoding `%s' is not supported",
                             wav_format_name(f.tag));
        return zfi::fail(ft, ZEF_EHDR, "Unknown WAV file encoding (type %x)", f.tag);
    }
    // Block-coded data is laid out by its own fmt fields (block size, frames
    // per block, coefficients): no other data can be decoded as such blocks.
    bool const user_blocks = wav_is_adpcm(user) || user == ZEF_ENCODING_GSM;
    // Asking for GSM on PCM data fails here, since there is no block layout to decode by. Asking
    // for signed samples on u-law data passes and is only reported below.
    if (user_blocks && user != tag_encoding)
        return zfi::fail(ft, ZEF_EFMT, "can't read %s .wav data as %s", wav_format_name(f.tag),
                         zef_get_encodings_info()[user].description);
    // An encoding given by the user is left in place; the tag's is stored when there was none or
    // when the two agree.
    if (tag_encoding != ZEF_ENCODING_UNKNOWN) {
        if (user != ZEF_ENCODING_UNKNOWN && user != tag_encoding)
            zfi::report("wav", "User options overriding encoding read in .wav header");
        else
            ft->encoding.encoding = tag_encoding;
    }
    return ZEF_SUCCESS;
}

// Channels and rate: the user's win over the file's.
void wav_take_channels_and_rate(zef_format_t *ft, wav_fmt const &f)
{
    // A zero means that the user gave no value. Only the signal is settled here: f.channels keeps
    // the file's count, which the frame count and the block decoders go by.
    if (ft->signal.channels && ft->signal.channels != f.channels)
        zfi::report("wav", "User options overriding channels read in .wav header");
    else
        ft->signal.channels = f.channels;
    if (ft->signal.rate != 0 && ft->signal.rate != f.rate)
        zfi::report("wav", "User options overriding rate read in .wav header");
    else
        ft->signal.rate = f.rate;
}

// The extension size of the forms that have one.
int wav_read_ext_size(zef_format_t *ft, wav_fmt &f)
{
    // A PCM chunk of 18 bytes is not looked into: its 2 spare bytes stay in remaining and are
    // stepped over at the end of wav_read_fmt().
    if (f.tag != WAVE_FORMAT_PCM && f.tag != WAVE_FORMAT_ALAW && f.tag != WAVE_FORMAT_MULAW &&
        !f.extensible) {
        if (f.remaining >= 2) {
            if (zfi_readw(ft, &f.ext_size))
                return ZEF_EOF;
            f.remaining -= 2;
        } else {
            // Not fatal for float, which needs nothing from the extension. For the block codecs
            // ext_size is still 0, and their own minimum tests then refuse the file.
            zfi::warn("wav", "wave header missing extended part of fmt chunk");
        }
    }
    // From here on the stated extension is known to lie within the chunk. wav_fmt_ms_adpcm()
    // relies on this for its coefficients.
    if (f.ext_size > f.remaining)
        return zfi::fail(ft, ZEF_EOF, "wave header error: wExtSize inconsistent with wFmtLen");
    return ZEF_SUCCESS;
}

int wav_fmt_incompatible_block(zef_format_t *ft, wav_fmt const &f)
{
    return zfi::fail(ft, ZEF_EOF,
                     "format[%s]: samplesPerBlock(%ld) incompatible with blockAlign(%ld)",
                     wav_format_name(f.tag), static_cast<long>(f.frames_per_block),
                     static_cast<long>(f.block_align));
}

int wav_fmt_ext_too_small(zef_format_t *ft, wav_fmt const &f, long needed)
{
    return zfi::fail(ft, ZEF_EOF, "format[%s]: expects wExtSize >= %ld", wav_format_name(f.tag),
                     needed);
}

int wav_fmt_ima_adpcm(zef_format_t *ft, wav_fmt &f)
{
    if (f.ext_size < 2)
        return wav_fmt_ext_too_small(ft, f, 2);
    if (f.bits != 4)
        return zfi::fail(ft, ZEF_EOF, "Can only handle 4-bit IMA ADPCM in wav files");
    if (zfi_readw(ft, &f.frames_per_block))
        return ZEF_EOF;
    f.remaining -= 2;
    // A block starts with one sample per channel, and the rest comes in groups of eight, so the
    // count is always one more than a multiple of 8. A mono block of 256 bytes has a 4-byte header
    // and 252 bytes of two codes each: 504 + 1 = 505, and 505 % 8 is 1. Spare bytes at the end of
    // a block are allowed, too few are not.
    if (!f.block_align || zfi_ima_bytes_per_block(f.channels, f.frames_per_block) > f.block_align ||
        f.frames_per_block % 8 != 1)
        return wav_fmt_incompatible_block(ft, f);
    // The codes have 4 bits, but each decodes to a 16-bit sample. The 2 leads wav_take_size() to
    // its case for 16 bits.
    f.decoded_size = 2;
    return ZEF_SUCCESS;
}

int wav_fmt_ms_adpcm(zef_format_t *ft, wav_fmt &f)
{
    // Four bytes hold the frames per block and the number of coefficient pairs, which are both
    // read below.
    if (f.ext_size < 4)
        return wav_fmt_ext_too_small(ft, f, 4);
    if (f.bits != 4)
        return zfi::fail(ft, ZEF_EOF, "Can only handle 4-bit MS ADPCM in wav files");
    if (zfi_readw(ft, &f.frames_per_block))
        return ZEF_EOF;
    // A block holds at least the two frames of its header.
    if (!f.block_align || f.frames_per_block < 2 ||
        zfi_ms_adpcm_bytes_per_block(f.channels, f.frames_per_block) > f.block_align)
        return wav_fmt_incompatible_block(ft, f);
    if (zfi_readw(ft, &f.coef_count))
        return ZEF_EOF;
    // The format defines seven standard pairs, which a file has to list first. A block names its
    // pair in a single byte, so more than 256 could not be addressed.
    if (f.coef_count < 7 || f.coef_count > 256)
        return zfi::fail(ft, ZEF_EOF, "ADPCM file nCoefs (%.4hx) makes no sense", f.coef_count);
    f.remaining -= 4;
    // Each pair takes two 16-bit numbers: the seven standard ones need 4 + 28 = 32 bytes, the size
    // wav_write_fmt() states.
    if (f.ext_size < 4 + 4 * f.coef_count)
        return zfi::fail(ft, ZEF_EOF, "wave header error: wExtSize(%d) too small for nCoefs(%d)",
                         f.ext_size, f.coef_count);
    f.coefs.assign(2 * size_t{f.coef_count}, 0);
    // The extension fits in the chunk and holds all the pairs, as tested before, so the loop fills
    // the whole table. The count in remaining goes down with each value read.
    for (size_t read = 0; f.remaining >= 2 && read < f.coefs.size(); ++read, f.remaining -= 2) {
        uint16_t v;
        if (zfi_readw(ft, &v))
            return ZEF_EOF;
        f.coefs[read] = static_cast<int16_t>(v);
    }
    int differ = 0;
    // Index i walks the pairs flat: 5 is the second number of pair 2. Fourteen entries exist
    // because fewer than seven pairs were refused above. A difference only brings a warning; the
    // file's own values go on to the decoder.
    for (size_t i = 0; i < 14; ++i)
        differ += f.coefs[i] != zfi_ms_adpcm_i_coef[i / 2][i % 2];
    if (differ)
        zfi::warn("wav", "base zfi_ms_adpcm_i_coefs differ in %d/14 positions", differ);
    f.decoded_size = 2;
    return ZEF_SUCCESS;
}

int wav_fmt_gsm(zef_format_t *ft, wav_fmt &f)
{
    if (f.ext_size < 2)
        return wav_fmt_ext_too_small(ft, f, 2);
    if (zfi_readw(ft, &f.frames_per_block))
        return ZEF_EOF;
    char const *const name = wav_format_name(f.tag);
    // The block layout of WAV49 is the only one the GSM decoder is started with, so block size and
    // frame count must match exactly and are not mere minimums.
    if (f.block_align != gsm_block_align)
        return zfi::fail(ft, ZEF_EOF, "format[%s]: expects blockAlign(%ld) = %ld", name,
                         static_cast<long>(f.block_align), static_cast<long>(gsm_block_align));
    if (f.frames_per_block != gsm_frames_per_block)
        return zfi::fail(ft, ZEF_EOF, "format[%s]: expects samplesPerBlock(%ld) = %ld", name,
                         static_cast<long>(f.frames_per_block),
                         static_cast<long>(gsm_frames_per_block));
    f.remaining -= 2;
    f.decoded_size = 2;
    return ZEF_SUCCESS;
}

// The form's own fields: block layout and coefficients of the block codecs.
int wav_read_form(zef_format_t *ft, wav_fmt &f)
{
    // Goes by the file's tag and not by the encoding in use, so the block fields are checked and
    // stepped over even when the user chose another encoding for the samples.
    switch (f.tag) {
    case WAVE_FORMAT_IMA_ADPCM:
        return wav_fmt_ima_adpcm(ft, f);
    case WAVE_FORMAT_ADPCM:
        return wav_fmt_ms_adpcm(ft, f);
    case WAVE_FORMAT_GSM610:
        return wav_fmt_gsm(ft, f);
    default:
        // Rounds up to whole bytes: 12 bits give 2. Zero bits give 0, which wav_take_size()
        // refuses, and so the division by f.bits in wav_data_frames() never sees a zero.
        f.decoded_size = (f.bits + 7u) / 8;
        return ZEF_SUCCESS;
    }
}

// The sample size, unless the user's wins, and the encoding it implies when
// none is set yet.
int wav_take_size(zef_format_t *ft, wav_fmt &f)
{
    // PCM of, say, 12 bits is stored in 16-bit containers (padded with
    // zeros below): read the containers.
    if (f.tag == WAVE_FORMAT_PCM && f.bits % 8 && f.decoded_size >= 1 && f.decoded_size <= 4 &&
        f.block_align == f.channels * f.decoded_size)
        f.bits = static_cast<uint16_t>(f.decoded_size * 8);
    // Runs after the container correction above, so 12-bit PCM in 16-bit containers reaches the
    // stream as 16 bits. For GSM files that state 0 bits, the size stays 0 unless the user gave
    // one.
    if (ft->encoding.bits_per_sample && ft->encoding.bits_per_sample != f.bits)
        zfi::warn("wav", "User options overriding size read in .wav header");
    else
        ft->encoding.bits_per_sample = f.bits;

    zef_encoding_t &encoding = ft->encoding.encoding;
    // In WAV, PCM of one byte is unsigned and wider PCM is signed. An encoding set by the user or
    // by the tag is left as it is, so here only the size is accepted or refused.
    switch (f.decoded_size) {
    case 1:
        if (encoding == ZEF_ENCODING_UNKNOWN)
            encoding = ZEF_ENCODING_UNSIGNED;
        return ZEF_SUCCESS;
    case 2:
    case 3:
    case 4:
        if (encoding == ZEF_ENCODING_UNKNOWN)
            encoding = ZEF_ENCODING_SIGNED;
        return ZEF_SUCCESS;
    case 8:
        // 64-bit integer PCM is not float: refuse it rather than misread it.
        if (f.tag == WAVE_FORMAT_PCM)
            break;
        if (encoding == ZEF_ENCODING_UNKNOWN)
            encoding = ZEF_ENCODING_FLOAT;
        return ZEF_SUCCESS;
    default:
        break;
    }
    return zfi::fail(ft, ZEF_EFMT, "Sorry, don't understand .wav size");
}

int wav_read_fmt(zef_format_t *ft, wav_state &w, wav_fmt &f)
{
    // The steps depend on each other: the sub-format's tag has to be in place before the encoding
    // is chosen, the extension's size before the form's fields are read, and the decoded size
    // before wav_take_size() runs.
    if (wav_read_fmt_common(ft, w, f) ||
        (f.tag == WAVE_FORMAT_EXTENSIBLE && wav_read_extensible(ft, f)))
        return ZEF_EOF;
    w.channels = f.channels;
    // Zero channels, or a block codec without a block size, would divide by
    // zero below.
    if (!f.channels)
        return zfi::fail(ft, ZEF_EHDR, "WAVE file fmt chunk has 0 channels");
    if (wav_take_encoding(ft, f))
        return ZEF_EOF;
    wav_take_channels_and_rate(ft, f);
    if (wav_read_ext_size(ft, f) || wav_read_form(ft, f) || wav_take_size(ft, f))
        return ZEF_EOF;
    // The rest of the fmt chunk, and its pad byte.
    f.remaining += f.length & 1;
    // What is left may be an extension nobody read or just the pad byte. After this the stream is
    // at the next chunk's label, where wav_find_chunk() expects it.
    if (f.remaining && zfi_seeki(ft, static_cast<int64_t>(f.remaining), SEEK_CUR))
        return ZEF_EOF;
    return ZEF_SUCCESS;
}

// ---- Reading: the data chunk ------------------------------------------------------

// a * b / c rounded down (b and c below 2^32), saturating at 2^64 - 1.
uint64_t wav_mul_div(uint64_t a, uint64_t b, uint64_t c)
{
    // Splits a into q * c + r so that the full product is never formed: r and b are both below
    // 2^32, so r * b fits 64 bits. For 100 * 8 / 24, q is 4 and r is 4: 4 * 8 = 32, plus 32 / 24 =
    // 1, gives 33.
    uint64_t const q = a / c, r = a % c;
    if (q && b > UINT64_MAX / q)
        return UINT64_MAX;
    uint64_t const whole = q * b, part = r * b / c;
    return whole > UINT64_MAX - part ? UINT64_MAX : whole + part;
}

// The frames the data holds; sets up the block decoders.
int wav_data_frames(zef_format_t *ft, wav_state &w, wav_fmt &f, uint64_t len, uint64_t &frames)
{
    switch (f.tag) {
    case WAVE_FORMAT_IMA_ADPCM:
        // Works on the file's channel count and block layout, which wav_fmt_ima_adpcm() has
        // checked. The signal's count may be the user's and would not match the blocks.
        frames = zfi_ima_samples_in(len, f.channels, f.block_align, f.frames_per_block);
        zfi::debug("wav", "datalen %ld, numSamples %lu", static_cast<long>(len),
                   static_cast<unsigned long>(frames));
        w.adpcm.start_read(zfi::adpcm_block_codec::ima, f.channels, f.block_align,
                           f.frames_per_block, {}, "wav");
        return ZEF_SUCCESS;
    case WAVE_FORMAT_ADPCM:
        frames = zfi_ms_adpcm_samples_in(len, f.channels, f.block_align, f.frames_per_block);
        zfi::debug("wav", "datalen %ld, numSamples %lu", static_cast<long>(len),
                   static_cast<unsigned long>(frames));
        // The coefficients are moved out, so f.coefs must not be used after this. wav_debug_read()
        // prints coef_count, which stays.
        w.adpcm.start_read(zfi::adpcm_block_codec::ms, f.channels, f.block_align,
                           f.frames_per_block, std::move(f.coefs), "wav");
        return ZEF_SUCCESS;
    case WAVE_FORMAT_GSM610:
        // Counts whole blocks: 660 bytes are 10 blocks of 65 and give 3200 frames, while the 10
        // odd bytes are not counted. The division by 1 is there for the saturating product.
        frames = wav_mul_div(len / f.block_align, f.frames_per_block, 1);
        return w.gsm.start(ft, zfi::gsm_framing::wav49);
    default:
        // Samples first, then frames: 600 bytes of 24-bit stereo are 4800 / 24 = 200 samples, or
        // 100 frames. Neither divisor can be 0, as wav_take_size() and wav_read_fmt() have refused
        // such files.
        frames = wav_mul_div(len, 8, f.bits) / f.channels;
        return ZEF_SUCCESS;
    }
}

int wav_read_data(zef_format_t *ft, wav_state &w, wav_fmt &f)
{
    uint64_t len;
    if (wav_find_chunk(ft, w, "data", &len))
        return zfi::fail(ft, ZEF_EOF, "Could not find data chunk.");
    // A pipe writer cannot go back to fill in the size and leaves one of these values. In RF64 the
    // length came from ds64 and is taken as real.
    if ((len == wav_streaming_size || len == wav_unknown_size) && !w.is_rf64) {
        zfi::debug("wav", "WAV Chunk data's length is value often used in pipes or 4G files.  "
                          "Ignoring length.");
        w.ignore_size = true;
    }
    w.data_size = len;
    // wav_find_chunk() leaves the stream at the chunk's data, so the current position is the first
    // sample's.
    w.data_start = zfi_tell(ft);
    ft->data_start = w.data_start;

    uint64_t frames;
    if (wav_data_frames(ft, w, f, len, frames))
        return ZEF_EOF;
    // The cap also keeps the product of frames and channels just below from overflowing 64 bits.
    if (frames > (UINT64_MAX - 2) / f.channels) // would reach the length markers
        frames = (UINT64_MAX - 2) / f.channels;
    w.num_samples = frames;
    // The signal's length counts samples over all channels, while num_samples counts frames. A
    // length of 0 stands for "not known".
    ft->signal.length = w.ignore_size ? 0 : w.num_samples * f.channels;
    return ZEF_SUCCESS;
}

void wav_debug_read(wav_state const &w, wav_fmt const &f)
{
    unsigned const channels = f.channels;
    auto const frames = static_cast<unsigned long>(w.num_samples);
    zfi::debug("wav", "Reading Wave file: %s format, %d channel%s, %d samp/sec",
               wav_format_name(f.tag), channels, channels == 1 ? "" : "s",
               static_cast<int>(f.rate));
    zfi::debug("wav", "        %d byte/sec, %d block align, %d bits/samp, %lu data bytes",
               static_cast<int>(f.bytes_per_second), f.block_align, f.bits,
               static_cast<unsigned long>(w.data_size));
    switch (f.tag) {
    case WAVE_FORMAT_IMA_ADPCM:
        zfi::debug("wav", "        %d Extsize, %d Samps/block, %lu bytes/block %lu Samps/chan",
                   f.ext_size, f.frames_per_block, static_cast<unsigned long>(f.block_align),
                   frames);
        break;
    case WAVE_FORMAT_ADPCM:
        zfi::debug("wav",
                   "        %d Extsize, %d Samps/block, %lu bytes/block %d Num Coefs, %lu "
                   "Samps/chan",
                   f.ext_size, f.frames_per_block, static_cast<unsigned long>(f.block_align),
                   f.coef_count, frames);
        break;
    case WAVE_FORMAT_GSM610:
        zfi::debug("wav", "GSM .wav: %d Extsize, %d Samps/block, %lu Samples/chan", f.ext_size,
                   f.frames_per_block, frames);
        break;
    default:
        zfi::debug("wav", "        %lu Samps/chans", frames);
        break;
    }
}

int wav_read_header(zef_format_t *ft, wav_state &w)
{
    ft->error_code = 0;
    // Has to be read before wav_read_data() replaces signal.length with the file's own. That
    // function can still switch the flag on, but never off.
    w.ignore_size = ft->signal.length == ZEF_IGNORE_LENGTH;
    wav_fmt f;
    // The order is that of the file: the RIFF header sets the byte order that the later numbers
    // need, and the data chunk's frame count needs the fmt fields. The first failure ends the
    // chain.
    if (wav_read_riff(ft, w) || wav_read_fmt(ft, w, f) || wav_read_data(ft, w, f))
        return ZEF_EOF;
    wav_debug_read(w, f);

    // Stays as the mark of a loop slot with no start until a cue chunk found by wav_scan_list()
    // overwrites it.
    ft->oob.loops[0].start = UINT64_MAX - 1;
    // A LIST chunk behind the data can only be reached by jumping over the samples and back again,
    // so on a pipe it is left unread.
    if (ft->seekable) {
        wav_scan_list(ft, w);
        zfi_clearerr(ft);
        if (zfi_seeki(ft, static_cast<int64_t>(w.data_start), SEEK_SET))
            return ZEF_EOF;
    }
    return zfi_rawstart(ft, false, false, false, ZEF_ENCODING_UNKNOWN, 0);
}

int wav_startread(zef_format_t *ft) noexcept
{
    // The state goes into the private area only when the whole header was read. On a failure the
    // pointer here frees it, and the private area is left as it was.
    auto w = std::make_unique<wav_state>();
    if (wav_read_header(ft, *w))
        return ZEF_EOF;
    zfi::priv<wav_priv>(ft).state = w.release();
    return ZEF_SUCCESS;
}

// ---- Reading: samples -------------------------------------------------------------

size_t wav_read_gsm(zef_format_t *ft, wav_state &w, zef_sample_t *buf, size_t len)
{
    size_t const done = w.gsm.read(ft, buf, len);
    // A nonzero result is the size of a block the data broke off in. The samples decoded before it
    // are still returned.
    if (size_t const got = w.gsm.short_block())
        zfi::warn("wav", "invalid wav gsm frame size: %d bytes", static_cast<int>(got));
    return done;
}

size_t wav_read(zef_format_t *ft, zef_sample_t *buf, size_t len) noexcept
{
    wav_state &w = wav_get(ft);
    zef_encoding_t const e = ft->encoding.encoding;
    // ADPCM blocks hold the file's channels, whatever the user asked for.
    unsigned const chans = wav_is_adpcm(e) ? w.channels : std::max(ft->signal.channels, 1u);
    ft->error_code = 0;
    // num_samples counts frames and len counts samples: with 100 stereo frames left, a request for
    // 4096 becomes 200. This keeps chunks that follow the data from being read as sound.
    if (!w.ignore_size)
        len = static_cast<size_t>(std::min<uint64_t>(len, w.num_samples * chans));
    // Whole frames only, so that the frame count stays true and no sample
    // read is dropped.
    if (len >= chans)
        len -= len % chans;
    if (wav_is_adpcm(e)) {
        size_t const done = w.adpcm.read(ft, buf, len);
        // The data ended before the promised frames did. Setting the count to 0 makes the next
        // read ask for nothing, unless the size is being ignored.
        if (w.adpcm.ran_out()) {
            zfi::warn("wav", "Premature EOF on .wav input file");
            w.num_samples = 0;
        }
        // The smaller of the two is taken off because with an ignored size the count may be less
        // than what was read, and the unsigned number would wrap.
        w.num_samples -= std::min<uint64_t>(w.num_samples, done / chans);
        return done;
    }
    size_t done = e == ZEF_ENCODING_GSM ? wav_read_gsm(ft, w, buf, len) : zfi_rawread(ft, buf, len);
    // Only a read that gives nothing at all while frames are still due is reported. With an
    // ignored size the end of the file is the normal way to finish.
    if (done == 0 && w.num_samples && !w.ignore_size && len)
        zfi::warn("wav", "Premature EOF on .wav input file");
    // Data that breaks off inside a frame loses that frame: 5 stereo samples become 4, which count
    // as 2 frames.
    done -= done % chans;
    w.num_samples -= std::min<uint64_t>(w.num_samples, done / chans);
    return done;
}

int wav_stopread(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<wav_priv>(ft);
    delete p.state;
    // Deleting a null pointer does nothing, so a second stop has no effect.
    p.state = nullptr;
    return ZEF_SUCCESS;
}

// GSM frames carry the decoder's state from frame to frame, so no byte
// position gives the samples a continuous decode gives: decode again from
// the start of the data and discard up to the target.
int wav_seek_gsm(zef_format_t *ft, wav_state &w, uint64_t offset)
{
    // Both parts are needed: the file goes back to the first block, and the decoder starts afresh,
    // since its memory of later frames would change the first ones.
    if (zfi_seeki(ft, static_cast<int64_t>(w.data_start), SEEK_SET) ||
        w.gsm.start(ft, zfi::gsm_framing::wav49))
        return ft->error_code ? ft->error_code : ZEF_EOF;
    std::array<zef_sample_t, gsm_frames_per_block> scratch;
    uint64_t left = offset;
    while (left) {
        // Decodes at most one block's samples at a time: an offset of 1000 is asked for as 320,
        // 320, 320 and 40. The cost grows with the offset, even for a short step forward.
        size_t const want = static_cast<size_t>(std::min<uint64_t>(left, scratch.size()));
        size_t const got = wav_read_gsm(ft, w, scratch.data(), want);
        if (got == 0)
            break;
        left -= got;
    }
    // A read that gave nothing may mean a read error or the plain end of the data. A recorded
    // error goes back unchanged; otherwise the target lay beyond the end.
    if (left && ft->error_code)
        return ft->error_code;
    if (left)
        return zfi::fail(ft, ZEF_EOF, "seek beyond end of GSM data");
    uint64_t const total = ft->signal.length / std::max(ft->signal.channels, 1u);
    // The frames still to read are counted anew from the signal's length, since wav_read() stops
    // by them. The inner minimum keeps the difference from going below 0.
    w.num_samples = total - std::min(total, offset / std::max(ft->signal.channels, 1u));
    return ft->error_code;
}

int wav_seek(zef_format_t *ft, uint64_t offset) noexcept
{
    wav_state &w = wav_get(ft);
    unsigned const chans = std::max(ft->signal.channels, 1u);
    unsigned const bits = ft->encoding.bits_per_sample;
    // The 4 bits of ADPCM are refused here: its codes decode only from the start of a block. A
    // size of 0, as GSM has, passes this test and is handled next.
    if (bits % 8)
        return zfi::fail(ft, ZEF_ENOTSUP, "seeking not supported with this encoding");
    if (ft->encoding.encoding == ZEF_ENCODING_GSM)
        return wav_seek_gsm(ft, w, offset);
    // Rounds down to the start of a frame, so that channels do not change places. In 16-bit
    // stereo, offset 7 becomes sample 6, at byte 12 of the data.
    uint64_t const frame_start = offset - offset % chans;
    uint64_t const byte_pos = frame_start * bits / 8;
    // The count of frames left changes only if the seek worked; otherwise it still fits the old
    // position, and the error goes back to the caller.
    if (zfi_seeki(ft, static_cast<int64_t>(w.data_start + byte_pos), SEEK_SET) == 0) {
        uint64_t const total = ft->signal.length / chans;
        w.num_samples = total - std::min(total, frame_start / chans);
    }
    return ft->error_code;
}

// ---- Writing ----------------------------------------------------------------------

struct wav_layout {
    uint16_t tag;
    // This and frames_per_block are wider than their 16-bit fields in the file, so that
    // wav_startwrite_state() can see a block size that is too large before it is cut down.
    uint32_t block_align;
    uint16_t bits;
    uint32_t frames_per_block;
    // Must equal the bytes wav_write_fmt() puts out: 16 common ones, 2 more for an empty
    // extension, 4 for one frame count, 34 for the MS ADPCM coefficients or 24 for the extensible
    // form.
    uint32_t fmt_size;
    bool extensible;
};

wav_layout wav_layout_for(zef_format_t const *ft)
{
    unsigned const chans = ft->signal.channels;
    unsigned const bits = ft->encoding.bits_per_sample;
    wav_layout l{};
    l.bits = static_cast<uint16_t>(bits);
    l.frames_per_block = 1;
    switch (ft->encoding.encoding) {
    case ZEF_ENCODING_FLOAT:
        // Samples take whole bytes: 32-bit stereo has 2 * 4 = 8 bytes in a block. A block here is
        // one frame, as frames_per_block is 1.
        l.tag = WAVE_FORMAT_IEEE_FLOAT, l.block_align = chans * ((bits + 7) / 8), l.fmt_size = 18;
        break;
    case ZEF_ENCODING_ULAW:
        l.tag = WAVE_FORMAT_MULAW, l.block_align = chans, l.fmt_size = 18;
        break;
    case ZEF_ENCODING_ALAW:
        l.tag = WAVE_FORMAT_ALAW, l.block_align = chans, l.fmt_size = 18;
        break;
    case ZEF_ENCODING_IMA_ADPCM:
        l.tag = WAVE_FORMAT_IMA_ADPCM, l.block_align = chans * 256, l.bits = 4, l.fmt_size = 20;
        // Called with no data length and no frame count, the function gives the frames that fit in
        // one block of this size: 505 for 256 bytes per channel.
        l.frames_per_block = static_cast<uint32_t>(zfi_ima_samples_in(0, chans, l.block_align, 0));
        break;
    case ZEF_ENCODING_MS_ADPCM: {
        // Larger blocks at higher rates, as long as the block size and its
        // frame count fit their 16-bit fields.
        uint32_t mult = std::max(1u, static_cast<uint32_t>(ft->signal.rate / 11008));
        // At 44100 the multiplier is 4, or 1024 bytes per channel. At 192000 with 16 channels it
        // starts at 17: 17 and 16 blocks of 4096 bytes give 69632 and 65536, both above 65535, so
        // it ends at 15 with 61440.
        while (mult > 1 && (256u * chans * mult > 0xFFFF ||
                            zfi_ms_adpcm_samples_in(0, chans, 256u * chans * mult, 0) > 0xFFFF))
            --mult;
        l.tag = WAVE_FORMAT_ADPCM, l.block_align = 256 * chans * mult, l.bits = 4;
        l.fmt_size = 50;
        l.frames_per_block =
            static_cast<uint32_t>(zfi_ms_adpcm_samples_in(0, chans, l.block_align, 0));
        break;
    }
    case ZEF_ENCODING_GSM:
        // GSM has no whole number of bits per sample, so the field is written as 0.
        l.tag = WAVE_FORMAT_GSM610, l.block_align = gsm_block_align, l.bits = 0;
        l.frames_per_block = gsm_frames_per_block, l.fmt_size = 20;
        break;
    default: // signed or unsigned PCM
        l.tag = WAVE_FORMAT_PCM, l.block_align = chans * ((bits + 7) / 8), l.fmt_size = 16;
        // Plain PCM is kept for up to 16 bits and two channels. A 24-bit stereo "wav" gets the
        // 40-byte extensible chunk, while the same sound as "wavpcm" keeps the 16-byte one. The
        // comparison gives 0 for equal names.
        if ((bits > 16 || chans > 2) && zfi_strcasecmp(ft->filetype, "wavpcm")) {
            l.extensible = true;
            l.fmt_size = 40;
        }
        break;
    }
    return l;
}

uint32_t wav_channel_mask(zef_format_t const *ft)
{
    if (!zfi_strcasecmp(ft->filetype, "amb"))
        return 0;
    // Each set bit is one loudspeaker, and the mask has as many bits as there are channels: 0x33
    // has four and 0x63F has eight. For other counts the 0 assigns no loudspeakers.
    switch (ft->signal.channels) {
    case 1:
        return 0x4;
    case 2:
        return 0x3;
    case 4:
        return 0x33;
    case 6:
        return 0x3F;
    case 8:
        return 0x63F;
    default:
        return 0;
    }
}

// The part of the sub-format GUID after its first two bytes; wav_write_fmt() writes the tag in
// front of it to complete the 16.
uint8_t const wav_guid_pcm[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
uint8_t const wav_guid_amb[14] = {0x00, 0x00, 0x21, 0x07, 0xD3, 0x11, 0x86,
                                  0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00};

// The fmt chunk after its label: the common fields and the form's extension.
bool wav_write_fmt(zef_format_t *ft, wav_layout const &l, uint32_t rate, uint32_t bytes_per_second)
{
    // The number writers give nonzero on failure, while zfi_writebuf() gives the count of bytes
    // written, hence the two kinds of test. The || chain stops at the first failure.
    if (zfi_writedw(ft, l.fmt_size) ||
        zfi_writew(ft, l.extensible ? WAVE_FORMAT_EXTENSIBLE : l.tag) ||
        zfi_writew(ft, ft->signal.channels) || zfi_writedw(ft, rate) ||
        zfi_writedw(ft, bytes_per_second) || zfi_writew(ft, l.block_align) ||
        zfi_writew(ft, l.bits))
        return false;
    if (l.extensible) {
        bool const amb = !zfi_strcasecmp(ft->filetype, "amb");
        // Only PCM gets this form in wav_layout_for(), so the sub-format's tag is a constant. The
        // valid bits repeat the container's size, which is also what wav_read_extensible() insists
        // on.
        return !zfi_writew(ft, 22) && !zfi_writew(ft, l.bits) &&
               !zfi_writedw(ft, wav_channel_mask(ft)) && !zfi_writew(ft, WAVE_FORMAT_PCM) &&
               zfi_writebuf(ft, amb ? wav_guid_amb : wav_guid_pcm, 14) == 14;
    }
    switch (l.tag) {
    case WAVE_FORMAT_IEEE_FLOAT:
    case WAVE_FORMAT_MULAW:
    case WAVE_FORMAT_ALAW:
        // An extension size of 0, the two bytes that make these chunks 18 long.
        return !zfi_writew(ft, 0);
    case WAVE_FORMAT_IMA_ADPCM:
    case WAVE_FORMAT_GSM610:
        return !zfi_writew(ft, 2) && !zfi_writew(ft, l.frames_per_block);
    case WAVE_FORMAT_ADPCM: {
        // The 32 covers the frame count (2), the number of pairs (2) and seven pairs of 4 bytes.
        // Once ok is false, the loop writes nothing more.
        bool ok = !zfi_writew(ft, 32) && !zfi_writew(ft, l.frames_per_block) && !zfi_writew(ft, 7);
        for (auto const &pair : zfi_ms_adpcm_i_coef)
            ok = ok && !zfi_writesw(ft, pair[0]) && !zfi_writesw(ft, pair[1]);
        return ok;
    }
    default:
        return true;
    }
}

// The sizes the header rewritten at the end carries, and GSM's byte count
// checked against them.
void wav_debug_write_end(wav_state const &w, wav_layout const &l, uint64_t blocks,
                         uint64_t data_size)
{
    zfi::debug("wav", "Finished writing Wave file, %u data bytes %lu samples",
               static_cast<unsigned>(data_size), static_cast<unsigned long>(w.num_samples));
    if (l.tag != WAVE_FORMAT_GSM610)
        return;
    zfi::debug("wav", "GSM6.10 format: %li blocks %u padded samples %u padded data bytes",
               static_cast<long>(blocks), static_cast<unsigned>(blocks * l.frames_per_block),
               static_cast<unsigned>(data_size));
    // The data chunk's pad byte counts as written.
    uint64_t const written = w.gsm.bytes_written() + (w.gsm.bytes_written() & 1);
    // An odd number of GSM blocks has an odd byte count: 5 blocks are 325 bytes, 326 with the pad.
    // wav_write_header() rounds its size in the same way, so the two should agree.
    if (data_size != written)
        zfi::warn("wav", "help ! internal inconsistency - data_written %u gsmbytecount %lu",
                  static_cast<unsigned>(data_size), static_cast<unsigned long>(written));
}

// The RF64 form of the header: RIFF and data sizes of 0xFFFFFFFF, the true
// ones in a ds64 chunk right after "WAVE".
int wav_write_rf64_header(zef_format_t *ft, wav_state &w, wav_layout const &l, bool second,
                          uint64_t blocks, uint64_t data_size, uint64_t frames, bool fact)
{
    // Everything after the first 8 bytes of the file: "WAVE", the ds64 chunk, the fmt chunk, the
    // data with its pad byte and, if there is one, the 12-byte fact chunk.
    uint64_t const riff_size = 4 + (8 + 28) + (8 + uint64_t{l.fmt_size}) +
                               (8 + data_size + (data_size & 1)) + (fact ? 12 : 0);
    auto const rate = static_cast<uint32_t>(ft->signal.rate);
    // Bytes of a block times blocks per second, rounded to the nearest. IMA ADPCM in mono at 8000:
    // 256 * 8000 / 505 is 4055.4, written as 4055.
    auto const bytes_per_second = static_cast<uint32_t>(
        static_cast<double>(l.block_align) * ft->signal.rate / l.frames_per_block + 0.5);
    // The ds64 chunk's 28 bytes are three 64-bit sizes and a 32-bit table length of 0. It must
    // come straight after "WAVE", where readers look for it before any other chunk.
    bool ok = zfi_writebuf(ft, "RF64", 4) == 4 && !zfi_writedw(ft, 0xFFFFFFFF) &&
              zfi_writebuf(ft, "WAVEds64", 8) == 8 && !zfi_writedw(ft, 28) &&
              !zfi_writeqw(ft, riff_size) && !zfi_writeqw(ft, data_size) &&
              !zfi_writeqw(ft, frames) && !zfi_writedw(ft, 0) && zfi_writebuf(ft, "fmt ", 4) == 4 &&
              wav_write_fmt(ft, l, rate, bytes_per_second);
    // The fact chunk has a 32-bit count only. A larger one is written as all ones; the true count
    // is already in ds64.
    if (ok && fact)
        ok = zfi_writebuf(ft, "fact", 4) == 4 && !zfi_writedw(ft, 4) &&
             !zfi_writedw(ft, frames <= UINT32_MAX ? static_cast<unsigned>(frames) : 0xFFFFFFFF);
    ok = ok && zfi_writebuf(ft, "data", 4) == 4 && !zfi_writedw(ft, 0xFFFFFFFF);
    if (!ok)
        return ZEF_EOF;
    if (second)
        wav_debug_write_end(w, l, blocks, data_size);
    else
        zfi::debug("wav", "Writing RF64 file: %s format, %u channels, %g samp/sec",
                   wav_format_name(l.tag), ft->signal.channels, ft->signal.rate);
    return ZEF_SUCCESS;
}

// Writes the header at open (second false: the sizes the signal's length
// gives) or again at close (the frames written).
int wav_write_header(zef_format_t *ft, wav_state &w, bool second)
{
    wav_layout const l = wav_layout_for(ft);
    unsigned const chans = ft->signal.channels;
    uint64_t const frames = second ? w.num_samples : ft->signal.length / std::max(chans, 1u);
    // Rounds up, because the last block is written whole even if it is only partly filled: 1000
    // frames at 505 per block make (1000 + 504) / 505 = 2 blocks.
    uint64_t const blocks = (frames + l.frames_per_block - 1) / l.frames_per_block;
    uint64_t data_size = blocks * l.block_align;
    uint64_t fact_frames = frames;
    // For GSM the pad byte is counted as data: 5 blocks give 326 and not 325. For the other
    // encodings it is added only to the RIFF size.
    if (l.tag == WAVE_FORMAT_GSM610)
        data_size += data_size & 1;
    // Plain PCM goes without a fact chunk; the extensible form and the other encodings get one.
    // The result must be the same at open and at close, or the sample data would not start where
    // the header ends.
    bool const fact = l.tag != WAVE_FORMAT_PCM || l.extensible;
    auto riff_size_of = [&](uint64_t data) {
        // The size of all that follows the first 8 bytes. For plain PCM that is 4 + 24 + 8 = 36
        // plus the data, rounded up to even.
        return 4 + (8 + uint64_t{l.fmt_size}) + (8 + data + (data & 1)) + (fact ? 12 : 0);
    };
    // The sizes themselves must fit their 32-bit fields, not just the frames.
    bool const fits = frames <= UINT32_MAX && riff_size_of(data_size) <= UINT32_MAX;
    // A length known at open that RIFF cannot state is written as RF64: its
    // ds64 chunk holds the 64-bit sizes, rewritten at close as they are.
    if (!second && ft->signal.length != 0 && !fits)
        w.write_rf64 = true;
    // Also taken at close, whatever the final length is, so that the header keeps the length it
    // had at open.
    if (w.write_rf64)
        return wav_write_rf64_header(ft, w, l, second, blocks, data_size, frames, fact);
    // Exact means that the sizes written are meant as true: at close they come from the frames
    // written, at open from a length given in advance.
    bool const exact = (second || ft->signal.length != 0) && fits;
    if (second && !fits)
        zfi::warn("wav",
                  "`%s': %llu bytes of audio are more than a RIFF header can state; other "
                  "programs will read a wrong length",
                  ft->filename, static_cast<unsigned long long>(data_size));
    // With an unknown or too large length the sizes say "very long" instead of 0, rounded down to
    // whole blocks. With 4-byte blocks that is 536869888 blocks, and the size stays 0x7FFFF000.
    if (!exact) {
        uint64_t const marker_blocks = wav_streaming_size / l.block_align;
        data_size = marker_blocks * l.block_align;
        fact_frames = marker_blocks * l.frames_per_block;
    }
    // Remembers the header at open only, as that is the one wav_stopwrite() may leave in place.
    if (!second)
        w.header_exact = exact;
    uint64_t const riff_size = riff_size_of(data_size);

    // Swapping on a little-endian machine gives big-endian numbers and so RIFX. On a big-endian
    // machine swapping gives plain RIFF, and not swapping gives RIFX.
    bool const big = (ft->encoding.reverse_bytes == ZEF_OPTION_YES) != machine_big_endian;
    if (big && !second)
        zfi::report("wav", "Requested to swap bytes so writing RIFX header");
    auto const rate = static_cast<uint32_t>(ft->signal.rate);
    auto const bytes_per_second = static_cast<uint32_t>(
        static_cast<double>(l.block_align) * ft->signal.rate / l.frames_per_block + 0.5);

    // At close this runs over the first header byte for byte, so it may write neither more nor
    // less than at open: with plain PCM 44 bytes up to the first sample.
    bool ok = zfi_writebuf(ft, big ? "RIFX" : "RIFF", 4) == 4 &&
              !zfi_writedw(ft, static_cast<unsigned>(riff_size)) &&
              zfi_writebuf(ft, "WAVEfmt ", 8) == 8 && wav_write_fmt(ft, l, rate, bytes_per_second);
    if (ok && fact)
        ok = zfi_writebuf(ft, "fact", 4) == 4 && !zfi_writedw(ft, 4) &&
             !zfi_writedw(ft, static_cast<unsigned>(fact_frames));
    // The data chunk's label and size come last; the samples follow directly.
    ok = ok && zfi_writebuf(ft, "data", 4) == 4 &&
         !zfi_writedw(ft, static_cast<unsigned>(data_size));
    if (!ok)
        return ZEF_EOF;

    if (second) {
        wav_debug_write_end(w, l, blocks, data_size);
        return ZEF_SUCCESS;
    }
    zfi::debug("wav", "Writing Wave file: %s format, %d channel%s, %d samp/sec",
               wav_format_name(l.tag), chans, chans == 1 ? "" : "s", static_cast<int>(rate));
    zfi::debug("wav", "        %d byte/sec, %d block align, %d bits/samp",
               static_cast<int>(bytes_per_second), static_cast<int>(l.block_align), l.bits);
    return ZEF_SUCCESS;
}

int wav_startwrite_state(zef_format_t *ft, wav_state &w)
{
    ft->error_code = 0;
    zef_encoding_t const e = ft->encoding.encoding;
    // ADPCM and GSM have coders of their own, started at the end of this function, and do not use
    // the raw sample writer.
    if (!wav_is_adpcm(e) && e != ZEF_ENCODING_GSM &&
        zfi_rawstart(ft, false, false, false, ZEF_ENCODING_UNKNOWN, 0))
        return ZEF_EOF;
    w.num_samples = 0;
    if (ft->signal.length == 0 && !ft->seekable)
        zfi::warn("wav", "Length in output .wav header will be wrong since can't seek to fix it");
    // Checked before wav_layout_for() is called, whose MS ADPCM block sizes are worked out from
    // the channel count.
    if (wav_is_adpcm(e) && ft->signal.channels > 16)
        return zfi::fail(ft, ZEF_EOF, "Channels(%d) must be <= 16", ft->signal.channels);
    if (wav_is_adpcm(e) && ft->signal.channels > 2)
        zfi::warn("wav",
                  "%s with %u channels: other programs may not read ADPCM in WAV with more "
                  "than 2 channels",
                  e == ZEF_ENCODING_IMA_ADPCM ? "IMA ADPCM" : "MS ADPCM", ft->signal.channels);
    // The length counts samples over all channels, so it is divided while the old channel count is
    // still there: 2000 samples in stereo become 1000 in mono.
    if (e == ZEF_ENCODING_GSM && ft->signal.channels != 1) {
        zfi::report("wav", "Overriding GSM audio from %d channel to 1", ft->signal.channels);
        ft->signal.length /= std::max(ft->signal.channels, 1u);
        ft->signal.channels = 1;
    }
    // The rate and the byte rate are 32-bit fields.
    if (!(ft->signal.rate >= 1 && ft->signal.rate <= UINT32_MAX))
        return zfi::fail(ft, ZEF_EINVAL, "Rate(%.15g) does not fit a WAV header", ft->signal.rate);
    // Needs the final channel count and rate, so it comes after GSM was set to one channel and the
    // rate was checked.
    wav_layout const l = wav_layout_for(ft);
    // The same rounding as in the header's byte rate. From 2^32 on, converting the result to 32
    // bits would not be defined.
    if (l.frames_per_block &&
        static_cast<double>(l.block_align) * ft->signal.rate / l.frames_per_block + 0.5 >=
            4294967296.0)
        return zfi::fail(ft, ZEF_EINVAL, "Rate(%.15g) with %u channels does not fit a WAV header",
                         ft->signal.rate, ft->signal.channels);
    // The block size outgrows its 16-bit field long before the channel count does: 20000 channels
    // of 32 bits would need 80000. A block size of 0 would become a divisor in wav_write_header().
    if (ft->signal.channels > 0xFFFF || l.block_align > 0xFFFF || l.block_align == 0)
        return zfi::fail(ft, ZEF_EOF, "Channels(%d) do not fit a WAV header", ft->signal.channels);
    w.block_align = static_cast<uint16_t>(l.block_align);
    w.samples_per_block = static_cast<uint16_t>(l.frames_per_block);
    // The header goes out before any coder is started, so that the first coded bytes land right
    // behind it.
    if (wav_write_header(ft, w, false))
        return ZEF_EOF;
    if (wav_is_adpcm(e))
        w.adpcm.start_write(e == ZEF_ENCODING_IMA_ADPCM ? zfi::adpcm_block_codec::ima
                                                        : zfi::adpcm_block_codec::ms,
                            ft->signal.channels, l.block_align, l.frames_per_block);
    else if (e == ZEF_ENCODING_GSM)
        return w.gsm.start(ft, zfi::gsm_framing::wav49);
    return ZEF_SUCCESS;
}

int wav_startwrite(zef_format_t *ft) noexcept
{
    // As in wav_startread(), the state is handed over only on success. After a failed start
    // wav_stopwrite() finds no state from this call.
    auto w = std::make_unique<wav_state>();
    if (wav_startwrite_state(ft, *w))
        return ZEF_EOF;
    zfi::priv<wav_priv>(ft).state = w.release();
    return ZEF_SUCCESS;
}

size_t wav_write(zef_format_t *ft, zef_sample_t const *buf, size_t len) noexcept
{
    wav_state &w = wav_get(ft);
    ft->error_code = 0;
    zef_encoding_t const e = ft->encoding.encoding;
    if (wav_is_adpcm(e)) {
        int const result = w.adpcm.write(ft, buf, len);
        // The coder collects samples into whole blocks and keeps the count itself, so its total is
        // taken over instead of adding len.
        w.num_samples = w.adpcm.frames_written();
        return result ? 0 : len;
    }
    if (e == ZEF_ENCODING_GSM) {
        if (w.gsm.write(ft, buf, len))
            return 0;
        // GSM is written in one channel, so samples and frames are the same number.
        w.num_samples += len;
        return len;
    }
    size_t const done = zfi_rawwrite(ft, buf, len);
    // Counts whole frames of what was really written, which may be less than len. The sizes in the
    // header at close come from this sum.
    w.num_samples += done / std::max(ft->signal.channels, 1u);
    return done;
}

int wav_stopwrite(zef_format_t *ft) noexcept
{
    auto &p = zfi::priv<wav_priv>(ft);
    // Takes the state over at once, so that each return below frees it and the private area no
    // longer points to it.
    std::unique_ptr<wav_state> owned(p.state);
    p.state = nullptr;
    // There is no state when writing was never started successfully or was already stopped.
    if (!owned)
        return ZEF_EOF;
    wav_state &w = *owned;
    ft->error_code = 0;
    zef_encoding_t const e = ft->encoding.encoding;
    if (wav_is_adpcm(e)) {
        // Writes out the block still being filled. The frame count is fetched after it, so that
        // the header covers those last frames, and before the result is looked at.
        int const result = w.adpcm.flush(ft);
        w.num_samples = w.adpcm.frames_written();
        if (result)
            return ZEF_EOF;
    } else if (e == ZEF_ENCODING_GSM) {
        // The flush must come first here too, as the last block decides whether the byte count is
        // odd.
        if (w.gsm.flush(ft))
            return ZEF_EOF;
        if (w.gsm.bytes_written() & 1 && zfi_writeb(ft, 0))
            return ZEF_EOF; // the writer recorded the system's error
    }
    if (e != ZEF_ENCODING_GSM) {
        // The same rounding up as in wav_write_header(). 1001 frames of 8-bit mono are 1001 blocks
        // of one byte, an odd size, so one zero byte follows to bring the file to an even length.
        uint64_t const blocks = (w.num_samples + w.samples_per_block - 1) / w.samples_per_block;
        if ((blocks * w.block_align) & 1 && zfi_writeb(ft, 0))
            return ZEF_EOF;
    }
    unsigned const chans = std::max(ft->signal.channels, 1u);
    // If the announced length was reached exactly, the header at open is already true. This is the
    // one way for an output that cannot seek to end without an error.
    if (ft->signal.length && w.header_exact && w.num_samples * chans == ft->signal.length)
        return ZEF_SUCCESS;
    if (!ft->seekable)
        return ZEF_EOF;
    // Pad bytes are written before this point, while the stream is still at the end of the data.
    // After the rewind only the header may be written.
    if (zfi_seeki(ft, 0, SEEK_SET))
        return zfi::fail(ft, ft->error_code > 0 ? ft->error_code : ZEF_EOF,
                         "Can't rewind output file to rewrite .wav header.");
    return wav_write_header(ft, w, true);
}

// The type name has an effect when writing: "wavpcm" avoids the extensible fmt chunk, and "amb"
// gets a GUID of its own and a channel mask of 0.
char const *const wav_names[] = {"wav", "wavpcm", "amb", nullptr};
// Encoding and size lists: an encoding, its sizes, 0; the list ends with 0.
// clang-format off
unsigned const wav_write_formats[] = {
    ZEF_ENCODING_SIGNED, 16, 24, 32, 0,
    ZEF_ENCODING_UNSIGNED, 8, 0,
    ZEF_ENCODING_ULAW, 8, 0,
    ZEF_ENCODING_ALAW, 8, 0,
#if ZEF_HAVE_GSM
    ZEF_ENCODING_GSM, 0,
#endif
    ZEF_ENCODING_MS_ADPCM, 4, 0,
    ZEF_ENCODING_IMA_ADPCM, 4, 0,
    ZEF_ENCODING_FLOAT, 32, 64, 0,
    0};
// clang-format on

zef_format_handler_t const wav_handler = {
    .version_code = ZEF_LIB_VERSION_CODE,
    .description = "Microsoft audio format",
    .names = wav_names,
    .flags = ZEF_FILE_FIXED_ENDIAN,
    .startread = wav_startread,
    .read = wav_read,
    .stopread = wav_stopread,
    .startwrite = wav_startwrite,
    .write = wav_write,
    .stopwrite = wav_stopwrite,
    .seek = wav_seek,
    .write_formats = wav_write_formats,
    .priv_size = sizeof(wav_priv),
};

} // namespace

// Hands out the constant handler above: nothing is allocated, and the pointer may be kept for the
// whole run.
zef_format_handler_t const *zfi_wav_format_fn(void) { return &wav_handler; }
