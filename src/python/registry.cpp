#include "python/registry.hpp"

#include <iterator>

#include "python/boundary.hpp"
#include "python/class_type.hpp"
#include "python/tables.hpp"

namespace orlix::py {
namespace {

// ---- the tables, in builder order ---------------------------------------------------------------------------

PyMethodDef* const kFirstFunctions[] = {shutdown_functions};

// Builder order: Tensor, ComplexTensor, TensorIterator, no_grad.
ClassDef* const kCompanionClasses[] = {&tensor_class, &complex_tensor_class, &tensor_iterator_class, &no_grad_class};

// Layers, optimisers, containers... as their subsystems land.
ClassDef* const kOtherClasses[] = {
    &module_class,  &module_list_class,   &sequential_class, &linear_class,   &bilinear_class,
    &dropout_class, &embedding_class,     &embedding_bag_class, &lstm_cell_class, &gru_cell_class,
    &rnn_cell_class, &bidirectional_class, &sinusoidal_encoding_class, &state_dict_class,
    &tcp_mesh_class, &tcp_communicator_class, &local_communicator_class,
    // normalisation layers
    &batch_norm1d_class, &batch_norm2d_class, &batch_norm3d_class, &instance_norm1d_class, &instance_norm2d_class,
    &instance_norm3d_class, &group_norm_class, &layer_norm_class, &rms_norm_class, &local_response_norm_class,
    // optimisers and the scheduler
    &sgd_class, &adam_class, &adamw_class, &adagrad_class, &rmsprop_class, &lr_scheduler_class,
    // attention and transformer layers
    &multi_head_attention_class, &scaled_dot_product_attention_class, &rotary_embedding_class,
    &feed_forward_class, &swiglu_class, &transformer_encoder_layer_class, &transformer_decoder_layer_class,
    &transformer_encoder_class, &transformer_decoder_class, &transformer_class,
    // convolution, fold and pooling layers
    &conv1d_class, &conv2d_class, &conv3d_class, &conv_transpose1d_class, &conv_transpose2d_class,
    &conv_transpose3d_class, &unfold1d_class, &unfold2d_class, &fold1d_class, &fold2d_class,
    &avg_pool1d_class, &avg_pool2d_class, &avg_pool3d_class, &max_pool1d_class, &max_pool2d_class,
    &max_pool3d_class, &global_avg_pool1d_class, &global_avg_pool2d_class, &global_avg_pool3d_class,
    &global_max_pool2d_class, &global_max_pool3d_class, &adaptive_avg_pool1d_class, &adaptive_avg_pool2d_class,
    &adaptive_max_pool1d_class, &adaptive_max_pool2d_class,
};

// Element-wise mathematics, comparisons, reductions, shape functions... join as the operations they call land.
PyMethodDef* const kFunctionGroups[] = {math_functions,    constructor_functions, activation_functions,
                                        softmax_functions, loss_functions,        reduction_functions,
                                        matrix_functions,  nn_functional_functions,
                                        // shape, indexing, comparison and linear-algebra functions
                                        shape_functions, indexing_functions, compare_functions, linalg_functions,
                                        fft_functions, random_functions,
                                        // statistics, sorting and gradient clipping
                                        statistics_functions, sorting_functions, clipping_functions,
                                        // collectives
                                        tcp_cluster_functions, local_cluster_functions,
                                        // functional normalisations
                                        normalization_functions};

// The weight fills of `init`.
PyMethodDef* const kInitGroups[] = {init_functions};

PyModuleDef init_module_def = {
    PyModuleDef_HEAD_INIT, "pyorlix.init", "In-place weight initialisation fills.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ---- builder ------------------------------------------------------------------------------------------------

int add_functions(PyObject* module, PyMethodDef* const* groups, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (groups[i] != nullptr && PyModule_AddFunctions(module, groups[i]) < 0) return -1;
  }
  return 0;
}

int add_classes(PyObject* module, ClassDef* const* defs, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (defs[i] == nullptr) continue;
    PyTypeObject* type = create_type_object(*defs[i]);
    if (type == nullptr) return -1;
    if (PyModule_AddObjectRef(module, defs[i]->name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  return 0;
}

int add_init_submodule(PyObject* module) {
  PyObject* init = PyModule_Create(&init_module_def);
  if (init == nullptr) return -1;
  if (add_functions(init, kInitGroups, std::size(kInitGroups)) < 0) {
    Py_DECREF(init);
    return -1;
  }
  // Entered in sys.modules so that `import pyorlix.init` finds it.
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_SetItemString(modules, "pyorlix.init", init) < 0) {
    Py_DECREF(init);
    return -1;
  }
  return PyModule_AddObject(module, "init", init) < 0 ? (Py_DECREF(init), -1) : 0;
}

}  // namespace

int build_module(PyObject* module) {
  // Raised by every entry for an internal failure; reachable as pyorlix.PanicException so callers can catch it.
  PyObject* panic = create_panic_exception_type();
  if (panic == nullptr || PyModule_AddObjectRef(module, "PanicException", panic) < 0) return -1;

  if (add_functions(module, kFirstFunctions, std::size(kFirstFunctions)) < 0) return -1;
  if (add_classes(module, kCompanionClasses, std::size(kCompanionClasses)) < 0) return -1;
  if (add_classes(module, kOtherClasses, std::size(kOtherClasses)) < 0) return -1;
  if (add_functions(module, kFunctionGroups, std::size(kFunctionGroups)) < 0) return -1;
  return add_init_submodule(module);
}

}  // namespace orlix::py
