/*
 * Encoder code keeps writing the ordinary libav names while its calls land on forwarders. The
 * library headers supply the types, each forwarder is declared with the library's own function
 * type, and a macro then maps the plain name to it. A function that an encoder newly calls needs a
 * declaration and a rename here and a forwarder in the .cpp.
 */
#pragma once
// The libavcodec and libavutil functions the cast encoders call, served by cast/direct/libav_on_demand.cpp, which
// opens the libraries the first time one is called instead of at process start. Each name below means the
// forwarding function of the same type wherever this header is included.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

decltype(::avcodec_find_encoder_by_name) quillora_avcodec_find_encoder_by_name;
decltype(::avcodec_alloc_context3) quillora_avcodec_alloc_context3;
decltype(::avcodec_open2) quillora_avcodec_open2;
decltype(::avcodec_send_frame) quillora_avcodec_send_frame;
decltype(::avcodec_receive_packet) quillora_avcodec_receive_packet;
// Without the library a void forwarder just returns and leaves the caller's pointer as it was; the
// matching allocator has returned null by then, so there is nothing to free.
decltype(::avcodec_free_context) quillora_avcodec_free_context;
decltype(::av_packet_alloc) quillora_av_packet_alloc;
decltype(::av_packet_free) quillora_av_packet_free;
decltype(::av_packet_unref) quillora_av_packet_unref;
// From here on the functions come from libavutil, which can be open although libavcodec failed: a
// frame may then be allocated where a codec context is not.
decltype(::av_frame_alloc) quillora_av_frame_alloc;
decltype(::av_frame_free) quillora_av_frame_free;
decltype(::av_frame_get_buffer) quillora_av_frame_get_buffer;
decltype(::av_frame_make_writable) quillora_av_frame_make_writable;
decltype(::av_dict_set) quillora_av_dict_set;
decltype(::av_dict_free) quillora_av_dict_free;
decltype(::av_log_set_level) quillora_av_log_set_level;
decltype(::av_channel_layout_default) quillora_av_channel_layout_default;
decltype(::av_channel_layout_copy) quillora_av_channel_layout_copy;

#ifndef QUILLORA_LIBAV_ON_DEMAND_DEFINES_THEM
// The renames must follow the includes, or the library's own declarations would be renamed too.
#define avcodec_find_encoder_by_name quillora_avcodec_find_encoder_by_name
#define avcodec_alloc_context3 quillora_avcodec_alloc_context3
#define avcodec_open2 quillora_avcodec_open2
#define avcodec_send_frame quillora_avcodec_send_frame
#define avcodec_receive_packet quillora_avcodec_receive_packet
#define avcodec_free_context quillora_avcodec_free_context
#define av_packet_alloc quillora_av_packet_alloc
#define av_packet_free quillora_av_packet_free
#define av_packet_unref quillora_av_packet_unref
#define av_frame_alloc quillora_av_frame_alloc
#define av_frame_free quillora_av_frame_free
#define av_frame_get_buffer quillora_av_frame_get_buffer
#define av_frame_make_writable quillora_av_frame_make_writable
#define av_dict_set quillora_av_dict_set
#define av_dict_free quillora_av_dict_free
#define av_log_set_level quillora_av_log_set_level
#define av_channel_layout_default quillora_av_channel_layout_default
#define av_channel_layout_copy quillora_av_channel_layout_copy
#endif
