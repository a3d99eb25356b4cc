"""The backward passes on medium tensors that the references comparisons time, built for both libraries alike."""
import numpy as np

SHAPE = (100, 16, 8, 8)


def pair(px, torch, a, requires_grad=False):
    """The same float64 values as a pyorlix tensor and a torch tensor, both requiring gradients or neither."""
    a = np.ascontiguousarray(a, dtype=np.float64)
    ours = px.Tensor(a)
    if requires_grad:
        ours.requires_grad_(True)
    return ours, torch.tensor(a, dtype=torch.float64, requires_grad=requires_grad)


def backward_cases(px, torch, rng):
    """(key, name, ours, torch's) for five backward passes on leaves that require gradients: x and y [100, 16, 8, 8]
    (102,400 values), the image [100, 1, 8, 8]. Both sides add every pass's gradients into the leaves' (and the
    layer's) gradients, as training does."""
    x, tx = pair(px, torch, rng.standard_normal(SHAPE), True)
    y, ty = pair(px, torch, rng.standard_normal(SHAPE))
    img, timg = pair(px, torch, rng.standard_normal((100, 1, 8, 8)), True)
    pool, tpool = px.MaxPool2d(2), torch.nn.MaxPool2d(2)
    conv = px.Conv2d(1, 16, 3, padding=1)
    tconv = torch.nn.Conv2d(1, 16, 3, padding=1, dtype=torch.float64)
    with torch.no_grad():
        tconv.weight.copy_(torch.tensor(conv.weight.tolist(), dtype=torch.float64))
        tconv.bias.copy_(torch.tensor(conv.bias.tolist(), dtype=torch.float64))
    return [
        ("sum", "sum(x).backward()", lambda: px.sum(x).backward(), lambda: tx.sum().backward()),
        ("relu", "sum(relu(x)).backward()", lambda: px.sum(px.relu(x)).backward(),
         lambda: torch.relu(tx).sum().backward()),
        ("mul", "sum(x * y).backward()", lambda: px.sum(x * y).backward(), lambda: (tx * ty).sum().backward()),
        ("maxpool", "MaxPool2d(2) fwd+bwd", lambda: px.sum(pool.forward(x)).backward(),
         lambda: tpool(tx).sum().backward()),
        ("conv", "Conv2d(1,16,3,p1) fwd+bwd", lambda: px.sum(conv.forward(img)).backward(),
         lambda: tconv(timg).sum().backward()),
    ]
