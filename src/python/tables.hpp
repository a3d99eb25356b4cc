// Declarations of the registration tables (one per class, one per group of functions). Each table is defined in
// the file that holds its bodies; registry.cpp puts them in builder order.
#pragma once

#include <Python.h>

#include "python/class_type.hpp"

namespace orlix::py {

// Functions.
extern PyMethodDef shutdown_functions[];     // shutdown
extern PyMethodDef math_functions[];         // abs, cos, ..., pow, clamp, lgamma, gammaln
extern PyMethodDef constructor_functions[];  // eye, full, ones, zeros, ones_like, zeros_like, arange, ...
extern PyMethodDef activation_functions[];   // relu, sigmoid, ..., elu, ..., celu, ..., prelu, glu
extern PyMethodDef softmax_functions[];      // softmax, f_softmax, softmin, f_log_softmax, causal_softmax, ...
extern PyMethodDef nn_functional_functions[];  // dropout, scaled_dot_product_attention, interpolate, pad, diag, ...
extern PyMethodDef loss_functions[];         // l1_loss, huber_loss, ..., ctc_loss, cosine_similarity, ...
extern PyMethodDef reduction_functions[];    // sum, mean, amax, amin, max_axis, min_axis, sum_axis, mean_axis, ...
extern PyMethodDef matrix_functions[];       // matmul, bmm, outer, linear, bilinear
extern PyMethodDef init_functions[];         // the submodule init: ones_, zeros_, constant_, uniform_, normal_, ...
extern PyMethodDef statistics_functions[];   // isclose, allclose, normalize, nan_to_num, norm, vector_norm, var, ...
extern PyMethodDef sorting_functions[];      // sort, topk
extern PyMethodDef clipping_functions[];     // clip_grad_norm_, clip_grad_value_
extern PyMethodDef normalization_functions[];  // rms_norm, layer_norm, group_norm, batch_norm_1d

extern PyMethodDef shape_functions[];        // t, flip, flatten, permute, reshape, ..., diff, tile, meshgrid, ...
extern PyMethodDef indexing_functions[];     // cat, stack, chunk, split, roll, tril, triu, gather, ..., one_hot, ...
extern PyMethodDef compare_functions[];      // eq, ..., ge, where_fn, where_cond, maximum, minimum, remainder, ...
extern PyMethodDef linalg_functions[];       // dot, cross, matrix_norm
extern PyMethodDef fft_functions[];          // fft, ifft, fft_energy
extern PyMethodDef random_functions[];       // rand, randn, randint, bernoulli
extern PyMethodDef tcp_cluster_functions[];    // create_tcp_loopback_cluster
extern PyMethodDef local_cluster_functions[];  // create_local_cluster, synchronize_gradients

// Tensor methods defined beside the module functions they mirror.
extern PyMethodDef tensor_reduction_methods[];
extern PyMethodDef tensor_shape_methods[];
extern PyMethodDef tensor_statistics_methods[];
extern PyMethodDef tensor_sorting_methods[];

// Tensor properties defined beside the functions they share a body with.
Outcome<Ref> tensor_transposed(PyObject* self);  // T

// Classes.
extern ClassDef tensor_class;
extern ClassDef complex_tensor_class;
extern ClassDef tensor_iterator_class;
extern ClassDef no_grad_class;
extern ClassDef state_dict_class;
// Layers (nn/): the module base, the containers and the layer classes.
extern ClassDef module_class;
extern ClassDef module_list_class;
extern ClassDef sequential_class;
extern ClassDef linear_class;
extern ClassDef bilinear_class;
extern ClassDef dropout_class;
extern ClassDef embedding_class;
extern ClassDef embedding_bag_class;
extern ClassDef lstm_cell_class;
extern ClassDef gru_cell_class;
extern ClassDef rnn_cell_class;
extern ClassDef bidirectional_class;
extern ClassDef sinusoidal_encoding_class;
// Normalisation layers (nn/batchnorm.cpp, instancenorm.cpp, groupnorm.cpp, layernorm.cpp, local_response_norm.cpp).
extern ClassDef batch_norm1d_class;
extern ClassDef batch_norm2d_class;
extern ClassDef batch_norm3d_class;
extern ClassDef instance_norm1d_class;
extern ClassDef instance_norm2d_class;
extern ClassDef instance_norm3d_class;
extern ClassDef group_norm_class;
extern ClassDef layer_norm_class;
extern ClassDef rms_norm_class;
extern ClassDef local_response_norm_class;
// Attention and transformer layers (nn/attention.cpp, rotary.cpp, feed_forward.cpp, transformer*.cpp).
extern ClassDef multi_head_attention_class;
extern ClassDef scaled_dot_product_attention_class;
extern ClassDef rotary_embedding_class;
extern ClassDef feed_forward_class;
extern ClassDef swiglu_class;
extern ClassDef transformer_encoder_layer_class;
extern ClassDef transformer_decoder_layer_class;
extern ClassDef transformer_encoder_class;
extern ClassDef transformer_decoder_class;
extern ClassDef transformer_class;
// Convolution, fold and pooling layers (nn/conv.cpp, fold.cpp, pool.cpp, pool_reduce.cpp).
extern ClassDef conv1d_class;
extern ClassDef conv2d_class;
extern ClassDef conv3d_class;
extern ClassDef conv_transpose1d_class;
extern ClassDef conv_transpose2d_class;
extern ClassDef conv_transpose3d_class;
extern ClassDef unfold1d_class;
extern ClassDef unfold2d_class;
extern ClassDef fold1d_class;
extern ClassDef fold2d_class;
extern ClassDef avg_pool1d_class;
extern ClassDef avg_pool2d_class;
extern ClassDef avg_pool3d_class;
extern ClassDef max_pool1d_class;
extern ClassDef max_pool2d_class;
extern ClassDef max_pool3d_class;
extern ClassDef global_avg_pool1d_class;
extern ClassDef global_avg_pool2d_class;
extern ClassDef global_avg_pool3d_class;
extern ClassDef global_max_pool2d_class;
extern ClassDef global_max_pool3d_class;
extern ClassDef adaptive_avg_pool1d_class;
extern ClassDef adaptive_avg_pool2d_class;
extern ClassDef adaptive_max_pool1d_class;
extern ClassDef adaptive_max_pool2d_class;
extern ClassDef tcp_mesh_class;
extern ClassDef tcp_communicator_class;
extern ClassDef local_communicator_class;
// Optimisers and the learning-rate scheduler (optim/).
extern ClassDef sgd_class;
extern ClassDef adam_class;
extern ClassDef adamw_class;
extern ClassDef adagrad_class;
extern ClassDef rmsprop_class;
extern ClassDef lr_scheduler_class;

}  // namespace orlix::py
